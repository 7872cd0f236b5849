# A Tk host tool: a window whose canvas a timer animates all the time,
# serving remote clients through the package.
#
#   TCLLIBPATH=<folder of pkgIndex.tcl> wish tests/threading/scripts/tk_host.tcl
package require qorsocketapi

wm title . "threading test"
canvas .c -width 200 -height 80
pack .c
.c create oval 0 30 20 50 -fill red -tags ball

set ::frames 0
proc animate {} {
    incr ::frames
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

# Results are collected once a port has been set.
qorsocketapi::port 0
set bound [qorsocketapi::open 0 -address 127.0.0.1]
puts "listening on 127.0.0.1:$bound"
flush stdout
