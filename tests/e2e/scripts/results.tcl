# Host commands for the execution and reporting scenarios. Each one reports
# through qorsocketapi::result the way a host tool's own commands would, so
# a scenario can check the exact elements that come back.
#
#   ulvo-host tests/e2e/scripts/results.tcl

# One typed result each; the reporting call's Tcl result is the command's.
proc r_str {name value} { qorsocketapi::result str $name $value }
proc r_int {name value} { qorsocketapi::result int $name $value }
proc r_list {name entries} { qorsocketapi::result list $name $entries }

# Waits ms milliseconds, then reports. `after MS` blocks the thread that
# evaluates: the event loop's for a blocking request, the worker's for a
# non-blocking one.
proc r_slow {ms name value} {
    after $ms
    qorsocketapi::result str $name $value
}

# Reports one result, then fails with message.
proc r_fail {name value message} {
    qorsocketapi::result str $name $value
    error $message
}

# Runs the command given as arguments and reports its Tcl result as "echo",
# which shows the interpreter result that a reporting call left behind.
proc r_echo {args} {
    set result [uplevel #0 $args]
    qorsocketapi::result str echo $result
}

# Keeps serving the event loop for ms milliseconds before it reports, so that
# requests arrive while this (blocking) evaluation is still under way.
proc r_serve {ms name value} {
    set ::r_served 0
    after $ms {set ::r_served 1}
    vwait ::r_served
    qorsocketapi::result str $name $value
}
