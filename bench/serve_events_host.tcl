# A stock-tclsh host for the serving row of bench/run: a timer of its own
# ticks every 20 ms, and the server opens with -serve-events MS.
#
#   tclsh8.6 bench/serve_events_host.tcl MS PACKAGE-DIR     prints "listening on 127.0.0.1:PORT"
lassign $argv ms packageDir
lappend auto_path $packageDir
package require qorsocketapi
qorsocketapi::messages -status 0
proc tick {} { after 20 tick }
tick
puts "listening on 127.0.0.1:[qorsocketapi::open 0 -serve-events $ms]"
flush stdout
vwait forever
