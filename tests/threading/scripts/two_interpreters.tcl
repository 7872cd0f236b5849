# A tclsh host with two interpreters on two threads of Tcl's Thread package,
# both serving clients at once: the first thread opens the server, then
# closes it when a remote script calls "second" (its connections stay), and
# the second thread opens the next one. A third thread, "worker", reports
# with the package's command when a remote script asks it to. The package
# folder is the first argument; each server's port is printed as
# "listening on 127.0.0.1:PORT".
package require Thread

set packageDir [lindex $argv 0]
set main [thread::id]

proc announce {port} {
    puts "listening on 127.0.0.1:$port"
    flush stdout
}

set serving [string map [list @DIR@ [list $packageDir] @MAIN@ $main] {
    lappend auto_path @DIR@
    package require qorsocketapi
    set bound [qorsocketapi::open 0 -address 127.0.0.1]
    qorsocketapi::port $bound
    thread::send -async @MAIN@ [list announce $bound]
    proc second {} {
        qorsocketapi::close
        thread::send -async @MAIN@ start_second
        return closed
    }
    thread::wait
}]

set worker [thread::create -preserved [string map [list @DIR@ [list $packageDir]] {
    lappend auto_path @DIR@
    package require qorsocketapi
    thread::wait
}]]

proc start_second {} {
    global serving worker
    thread::create -preserved "set ::worker $worker\n$serving"
}

thread::create -preserved "set ::worker $worker\n$serving"
vwait forever
