# The usual hand-written remote interface of a Tcl tool, as a baseline: a
# socket server that reads one line, evaluates it at global level and writes
# the result back as one line.
#
#   tclsh line_server.tcl        prints "listening on 127.0.0.1:PORT"

proc accept {chan addr port} {
    fconfigure $chan -buffering line -blocking 0
    fileevent $chan readable [list serve $chan]
}

proc serve {chan} {
    if {[gets $chan line] < 0} {
        if {[eof $chan]} {
            close $chan
        }
        return
    }
    catch {uplevel #0 $line} result
    puts $chan $result
}

set server [socket -server accept -myaddr 127.0.0.1 0]
puts "listening on 127.0.0.1:[lindex [fconfigure $server -sockname] 2]"
flush stdout
vwait forever
