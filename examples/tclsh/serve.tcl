# Serves remote clients from a stock tclsh:
#
#   TCLLIBPATH=<prefix>/lib/tcltk tclsh8.6 examples/tclsh/serve.tcl ?PORT?
#
# PORT 0 lets the system choose a free port. A client ends the host with the
# command "stop_host".
package require qorsocketapi

# The host's own command: reports its results to the client that ran it.
proc greet {name} {
    qorsocketapi::result str greeting "hello, $name"
    qorsocketapi::result int length [string length $name]
    qorsocketapi::result list letters [split $name ""]
}

# Ends the vwait below once the remote command that called it has ended,
# blocking or not.
proc stop_host {} {
    set ::forever done
}

set port [expr {$argc > 0 ? [lindex $argv 0] : 4444}]
# Loopback only: other machines would need -address and -allow.
set bound [qorsocketapi::open $port]
puts "listening on 127.0.0.1:$bound"
flush stdout

# Serve until stop_host. Every remote script is evaluated inside this vwait,
# on this thread, between the script's own events.
vwait forever

qorsocketapi::close
exit 0
