# Host commands for the benchmark, sourced by ulvo-host. The texts and lists
# are built once at start, so that a request measures reporting and moving
# the result, not building it.
#
#   reply_string N    reports one string of N bytes (N: 1024, 65536, 1048576)
#   reply_list N      reports a list of N entries (N: 1000, 10000, 100000)
#   work_1ms          about one millisecond of computation, then an int result

foreach size {1024 65536 1048576} {
    set ::bench_string($size) [string repeat x $size]
}
foreach count {1000 10000 100000} {
    set entries {}
    for {set i 0} {$i < $count} {incr i} {
        lappend entries "entry$i"
    }
    set ::bench_list($count) $entries
}
unset entries

proc reply_string {size} {
    qorsocketapi::result str text $::bench_string($size)
}

proc reply_list {count} {
    qorsocketapi::result list entries $::bench_list($count)
}

proc spin {count} {
    for {set i 0} {$i < $count} {incr i} {}
}

# Loop count that takes about 1 ms here: the best of a few timed runs.
proc calibrate {} {
    spin 1000
    set best 1e9
    for {set run 0} {$run < 5} {incr run} {
        set micros [lindex [time {spin 100000}] 0]
        set best [expr {min($best, $micros)}]
    }
    return [expr {max(1, int(100000 * 1000.0 / $best))}]
}
set ::spin_count [calibrate]

proc work_1ms {} {
    spin $::spin_count
    qorsocketapi::result int loops $::spin_count
}
