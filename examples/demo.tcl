# Host commands for ulvo-host that show what the module is for: each one
# reports typed results back to the remote client that ran it.
#
#   ulvo-host examples/demo.tcl
#
# then, from a client: design_info, cell_count, list_cells, slow_sum 200000,
# run_checks 5

proc design_info {} {
    qorsocketapi::result str design "demo_top"
    qorsocketapi::result str tool "ulvo-host [info patchlevel]"
    qorsocketapi::result int cells [llength [demo_cells]]
}

proc demo_cells {} {
    return {inv_x1 nand2_x1 nor2_x1 dff_r mux2_x2}
}

proc cell_count {} {
    qorsocketapi::result int cells [llength [demo_cells]]
}

proc list_cells {{pattern *}} {
    qorsocketapi::result list cells [lsearch -all -inline -glob [demo_cells] $pattern]
}

# Work that takes a while: suits a non-blocking request polled with Query.
proc slow_sum {n} {
    set sum 0
    for {set i 1} {$i <= $n} {incr i} {
        incr sum $i
    }
    qorsocketapi::result int terms $n
    qorsocketapi::result str sum $sum
}

# A job that says how far it has come: in a session, its client sees each
# line and each step's progress as it happens.
proc run_checks {{steps 5}} {
    for {set i 1} {$i <= $steps} {incr i} {
        after 200
        puts "check $i of $steps passed"
        qorsocketapi::progress [expr {double($i) / $steps}] "check $i"
    }
    qorsocketapi::result int passed $steps
}
