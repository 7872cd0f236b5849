# A Tk host tool: a window whose canvas a timer animates all the time,
# serving remote clients through the package. The longest gap between two
# frames is kept; the first argument, when given, is open's -serve-events.
#
#   TCLLIBPATH=<folder of pkgIndex.tcl> wish tests/threading/scripts/tk_host.tcl ?MS?
package require qorsocketapi

wm title . "threading test"
canvas .c -width 200 -height 80
pack .c
.c create oval 0 30 20 50 -fill red -tags ball

set ::frames 0
set ::last [clock milliseconds]
set ::longest 0
proc animate {} {
    incr ::frames
    set now [clock milliseconds]
    if {$now - $::last > $::longest} {set ::longest [expr {$now - $::last}]}
    set ::last $now
    .c move ball 2 0
    if {[lindex [.c coords ball] 0] > 180} {
        .c coords ball 0 30 20 50
    }
    after 10 animate
}
animate

# Waits ms milliseconds in the event loop, then reports whether the
# animation went on meanwhile.
proc frames_during {ms} {
    set before $::frames
    after $ms {set ::waited 1}
    vwait ::waited
    qorsocketapi::result int advanced [expr {$::frames - $before >= 5}]
}

# A pure-Tcl loop of ms milliseconds that serves no event itself, and the
# longest gap between frames while it ran.
proc spin_gap {ms} {
    set ::last [clock milliseconds]
    set ::longest 0
    set end [expr {[clock milliseconds] + $ms}]
    while {[clock milliseconds] < $end} {}
    qorsocketapi::result int gap [expr {max($::longest, [clock milliseconds] - $::last)}]
}

# Results are collected once a port has been set.
qorsocketapi::port 0
set options {-address 127.0.0.1}
if {$argc > 0} {lappend options -serve-events [lindex $argv 0]}
set bound [qorsocketapi::open 0 {*}$options]
puts "listening on 127.0.0.1:$bound"
flush stdout
