# Serves remote clients from whichever Tcl shell runs it, with the module
# loaded by path, for CYCLES rounds: each round loads the library, opens a
# server on a free loopback port, prints "listening on 127.0.0.1:PORT" and
# serves until the blocking command "stop_host"; then it unloads the
# library and prints "unloaded". After the last round it exits 0.
#
#   SHELL serve.tcl LIBRARY CYCLES
lassign $argv lib cycles

# Reports a result of each type to the client that ran it.
proc greet {name} {
    qorsocketapi::result str greeting "hello, $name"
    qorsocketapi::result int length [string length $name]
    qorsocketapi::result list letters [split $name ""]
}

# Ends this round once the reply has gone.
proc stop_host {} {
    set ::roundDone 1
}

# Unloading from inside a remote command: the module must refuse.
proc try_unload {} {
    set code [catch {unload $::lib} message]
    qorsocketapi::result str unload "$code: $message"
}

for {set round 1} {$round <= $cycles} {incr round} {
    load $lib
    qorsocketapi::port 0
    set port [qorsocketapi::open 0 -address 127.0.0.1]
    puts "listening on 127.0.0.1:$port"
    flush stdout
    vwait ::roundDone
    unset ::roundDone
    unload $lib
    puts "unloaded"
    flush stdout
}
exit 0
