# A host whose own thread runs Tcl all the time, as a GUI does: a second
# interpreter with a timer that reschedules itself every millisecond and
# counts its turns.
#
#   ulvo-host tests/threading/scripts/side_interp.tcl

interp create side
side eval {
    set ::ticks 0
    proc tick {} {
        incr ::ticks
        after 1 tick
    }
    after 0 tick
}

# The side interpreter's count of turns so far.
proc side_ticks {} { side eval {set ::ticks} }

# Gives the event loop turns for ms milliseconds, the way `wait` names:
# "vwait" waits for a short timer each time, "update" handles what is due
# and sleeps a little. Reports whether the side timer advanced meanwhile.
proc serve_while_busy {ms wait} {
    set before [side_ticks]
    set end [expr {[clock milliseconds] + $ms}]
    while {[clock milliseconds] < $end} {
        if {$wait eq "vwait"} {
            after 10 {set ::turn 1}
            vwait ::turn
        } else {
            update
            after 5
        }
    }
    qorsocketapi::result int advanced [expr {[side_ticks] - $before >= 20}]
}
