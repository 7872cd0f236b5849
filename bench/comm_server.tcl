# tcllib's comm, the other common way to drive a Tcl tool from outside: a
# comm channel listening on loopback only.
#
#   tclsh comm_server.tcl        prints "listening on 127.0.0.1:PORT"
package require comm

comm::comm config -local 1 -listen 1
puts "listening on 127.0.0.1:[comm::comm self]"
flush stdout
vwait forever
