# tclsh tcl_client.tcl PORT: the installed qorsocketapi::client package runs
# cell_count in the host on PORT and prints the count and where the package
# came from.
package require qorsocketapi::client
set c [qorsocketapi::client connect -port [lindex $argv 0]]
puts "[lindex [dict get [qorsocketapi::client run $c cell_count] cells] 1] [file normalize [lindex [package ifneeded qorsocketapi::client 1.0] end]]"
qorsocketapi::client close $c
