# A tclsh host whose server is opened inside a thread of Tcl's Thread
# package; the main thread only runs its own event loop. The worker ends
# the way the first argument says:
#   remote  - a remote script calls thread::exit itself
#   timer   - the worker's own timer calls thread::exit 300 ms after a
#             remote script has called "arm_exit"
#   release - the main thread releases the worker (its event loop ends and
#             Thread deletes its interpreter) when a remote script calls
#             "arm_exit"
# The package folder is the second argument.
package require Thread

set how [lindex $argv 0]
set packageDir [lindex $argv 1]
set main [thread::id]

set worker [thread::create -preserved [string map [list @DIR@ [list $packageDir] @HOW@ $how @MAIN@ $main] {
    lappend auto_path @DIR@
    package require qorsocketapi
    qorsocketapi::messages -status 1
    proc arm_exit {} {
        switch -- @HOW@ {
            timer   { after 300 thread::exit }
            release { thread::send -async @MAIN@ {after 300 {thread::release $worker}} }
        }
        return armed
    }
    set bound [qorsocketapi::open 0 -address 127.0.0.1]
    qorsocketapi::port $bound
    thread::send -async @MAIN@ [list announce $bound]
    thread::wait
}]]

proc announce {port} {
    puts "listening on 127.0.0.1:$port"
    flush stdout
}

vwait forever
