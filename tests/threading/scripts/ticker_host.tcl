# A host with a timer of its own, ticking every 20 ms and keeping the longest
# gap between two ticks, and host handlers that misbehave inside a remote
# script's window of served events.
#
#   ulvo-host tests/threading/scripts/ticker_host.tcl
set ::last [clock milliseconds]
set ::longest 0
proc tick {} {
    set now [clock milliseconds]
    if {$now - $::last > $::longest} {set ::longest [expr {$now - $::last}]}
    set ::last $now
    after 20 tick
}
after 20 tick

# Starts measuring the longest gap afresh.
proc gap_reset {} {
    set ::last [clock milliseconds]
    set ::longest 0
}

# A pure-Tcl loop that runs for ms milliseconds without serving any event.
proc spin_ms {ms} {
    set end [expr {[clock milliseconds] + $ms}]
    while {[clock milliseconds] < $end} {}
}

# Host handlers, due 30 ms from now.
proc host_reports {} { after 30 {qorsocketapi::result str intruder yes} }
proc host_fails {} { after 30 {error "a host handler failed"} }
proc host_waits {ms} {
    after 30 [list apply {{ms} {
        after $ms {set ::host_done 1}
        vwait ::host_done
        set ::host_finished 1
    }} $ms]
}
