# Host commands for the client tests: each reports exactly what it is given,
# so a test can tell what the host received from what came back.

# Reports text as one string element named "text".
proc echo_text {text} {
    qorsocketapi::result str text $text
}

# Reports one element of each type, including the awkward values.
proc report_all {} {
    qorsocketapi::result str name "demo_top"
    qorsocketapi::result int negative -42
    qorsocketapi::result int zero 0
    qorsocketapi::result list cells {inv_x1 {} {two words}}
    qorsocketapi::result list none {}
}

# Reports a string with several lines and one list entry with a line end.
proc report_lines {} {
    qorsocketapi::result str lines "first\nsecond\n"
    qorsocketapi::result list entries [list "a\nb" c]
}

# Waits ms milliseconds, then reports it: a command that is busy for a while.
proc sleep_ms {ms} {
    after $ms
    qorsocketapi::result int slept $ms
}

# Reports one element, then fails.
proc fail_after_report {} {
    qorsocketapi::result str before "reported"
    error "it went wrong"
}

# Leaves a marker in dir, then waits (at most 5 s) until count hosts have left
# theirs, and reports how many it saw: count only when the hosts ran at once.
proc rendezvous {dir count} {
    close [open [file join $dir [pid]] w]
    for {set i 0} {$i < 250} {incr i} {
        if {[llength [glob -nocomplain -directory $dir *]] >= $count} break
        after 20
    }
    qorsocketapi::result int met [llength [glob -nocomplain -directory $dir *]]
}
