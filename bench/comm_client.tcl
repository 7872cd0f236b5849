# Round trips through comm, measured as a comm user sees them: the time of
# each `comm::comm send PORT {set a 1}`.
#
#   tclsh comm_client.tcl PORT COUNT     prints "p50 MICROS p99 MICROS"
package require comm

lassign $argv port count
for {set i 0} {$i < 200} {incr i} {
    comm::comm send $port {set a 1}
}
set times {}
for {set i 0} {$i < $count} {incr i} {
    set start [clock microseconds]
    comm::comm send $port {set a 1}
    lappend times [expr {[clock microseconds] - $start}]
}
set times [lsort -integer $times]
set n [llength $times]
puts "p50 [lindex $times [expr {$n / 2}]] p99 [lindex $times [expr {min($n - 1, $n * 99 / 100)}]]"
