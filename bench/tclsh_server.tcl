# The module as a host tool loads it: a stock tclsh that finds the package
# in MODULE-DIR (the folder of its pkgIndex.tcl), sources the benchmark's
# host commands and serves on loopback from its own event loop.
#
#   tclsh tclsh_server.tcl MODULE-DIR     prints "listening on 127.0.0.1:PORT"
set auto_path [linsert $auto_path 0 [file normalize [lindex $argv 0]]]
package require qorsocketapi
source [file join [file dirname [info script]] host_bench.tcl]

# As examples/tclsh/serve.tcl: the stored port marks the server started, and
# commands' results are collected for their clients only from then on.
qorsocketapi::port 0
# Quiet, as ulvo-host -q is in its rows.
qorsocketapi::messages -status off
set bound [qorsocketapi::open 0 -address 127.0.0.1]
puts "listening on 127.0.0.1:$bound"
flush stdout
vwait forever
