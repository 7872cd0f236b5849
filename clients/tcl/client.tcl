# qorsocketapi::client: a pure-Tcl client of a QorSocketApi host, so that one
# Tcl tool can drive another.
#
#   package require qorsocketapi::client
#   set c [qorsocketapi::client connect -host 127.0.0.1 -port 4444]
#   set r [qorsocketapi::client run $c design_info]   ;# dict: name -> {type value}
#   lassign [dict get $r cells] type value            ;# int 5
#   qorsocketapi::client submit $c {slow_sum 200000}  ;# non-blocking
#   set r [qorsocketapi::client wait $c 30000]
#   qorsocketapi::client close $c
#
# (Each subcommand is also a proc: qorsocketapi::client::run and so on.)
#
# Results: a dict from each reported name to a two-element list {type value}
# (type "str", "int" or "list"; a list's value is a Tcl list); a name
# reported twice keeps its last value, and [elements $c] gives every element
# in order as {name type value}. A script that fails on the host raises a
# Tcl error with the host's message (-errorcode {QORSOCKETAPI EVAL}); no reply
# in time is {QORSOCKETAPI TIMEOUT}, a refused request {QORSOCKETAPI REFUSED},
# a lost or closed connection {QORSOCKETAPI CONNECTION} (from every call on
# its handle), an unreadable reply {QORSOCKETAPI PROTOCOL} (no whole reply in
# time, one over -maxreply bytes, or bytes after a reply when none is due: the
# connection is closed), a call out of turn {QORSOCKETAPI STATE}, a bad
# argument {QORSOCKETAPI USAGE} (a -timeout that is no whole number of
# milliseconds above 0, an -id with "<" or a control character). Every wait has a time-out; it
# waits in the event loop (vwait), so the calling tool keeps serving events.
# Replies are read by their fixed structure, never by an XML parser: the host
# inserts command texts and values unescaped.

package require Tcl 8.6

namespace eval ::qorsocketapi::client {
    namespace export connect run submit poll wait kill collect elements close
    # Also one command: qorsocketapi::client run $c script.
    namespace ensemble create
    variable counter 0
    # Per connection h: sock, timeout (ms), maxreply (bytes), pending (script
    # or ""), buffer, event, elements (of the last result). Owned by the
    # thread that loaded the package, like its channels.
    variable state

    # The largest reply taken unless -maxreply says otherwise: 256 MiB.
    variable DefaultMaxReply [expr {256 << 20}]
    variable ResStart "<result type='res' command='"
    variable AckStart "<result type='ack' command='"
    variable BusyHint "the host is busy with another command, or holds a non-blocking result that nobody\
        collected (qorsocketapi::client::collect takes it)"
    variable AlreadySet [list \
        "Protocol Version Number has already been set! It cannot be changed now." \
        "pleq ID has already been set! It cannot be changed now."]
}

# connect ?-host H? ?-port P? ?-id ID? ?-timeout MS? ?-maxreply BYTES?: opens
# a connection and settles the handshake; returns its handle. -maxreply
# (default 256 MiB) bounds the size of a reply.
proc ::qorsocketapi::client::connect {args} {
    variable counter
    variable state
    variable DefaultMaxReply
    set options [dict create -host 127.0.0.1 -port 4444 -id "ulvo-tcl-[pid]" -timeout 10000 \
        -maxreply $DefaultMaxReply]
    if {[llength $args] % 2} {
        return -code error -errorcode {QORSOCKETAPI USAGE} \
            "wrong # args: should be \"connect ?-host H? ?-port P? ?-id ID? ?-timeout MS? ?-maxreply BYTES?\""
    }
    foreach {key value} $args {
        if {![dict exists $options $key]} {
            return -code error -errorcode {QORSOCKETAPI USAGE} \
                "bad option \"$key\": must be -host, -port, -id, -timeout or -maxreply"
        }
        dict set options $key $value
    }
    # The identifier goes into the handshake text, which ends at the first
    # "<" and cannot carry control characters.
    set id [dict get $options -id]
    if {$id eq "" || [regexp {[<\x00-\x1f\x7f]} $id]} {
        return -code error -errorcode {QORSOCKETAPI USAGE} \
            "bad identifier \"$id\": must be non-empty and hold no '<' and no control character"
    }
    CheckTimeout [dict get $options -timeout]
    set maxReply [dict get $options -maxreply]
    if {![string is entier -strict $maxReply] || $maxReply < 1024} {
        return -code error -errorcode {QORSOCKETAPI USAGE} \
            "bad -maxreply \"$maxReply\": must be a whole number of bytes, 1024 or more"
    }
    if {[catch {socket [dict get $options -host] [dict get $options -port]} sock]} {
        Fail CONNECTION "cannot connect to [dict get $options -host]:[dict get $options -port]: $sock"
    }
    fconfigure $sock -translation binary -blocking 0 -buffering none
    set h qorsocketapi[incr counter]
    set state($h,sock) $sock
    set state($h,timeout) [dict get $options -timeout]
    set state($h,maxreply) $maxReply
    set state($h,pending) ""
    set state($h,buffer) ""
    set state($h,elements) {}
    if {[catch {
        Handshake $h "version v1.0" 1
        Handshake $h "pleq [dict get $options -id]"
    } message options]} {
        Drop $h
        return -options $options $message
    }
    return $h
}

# run h script ?timeoutMs?: evaluates script and returns its result dict.
proc ::qorsocketapi::client::run {h script {timeout ""}} {
    variable BusyHint
    RequireIdle $h $script
    Send $h [Request $script]
    set limit [Limit $h $timeout]
    return [Finish $h [Await $h [list ResultReply $script] $limit \
        "the script is still running, or $BusyHint"]]
}

# submit h script: starts script as a non-blocking command.
proc ::qorsocketapi::client::submit {h script} {
    variable state
    variable BusyHint
    RequireIdle $h $script
    Send $h [Request $script noblock]
    Await $h [list Acknowledgement $script] [Timeout $h] $BusyHint
    set state($h,pending) $script
    return
}

# poll h varName: 1 and the result dict in varName once the submitted command
# has ended (it is then collected), 0 while it runs.
proc ::qorsocketapi::client::poll {h varName} {
    variable state
    upvar 1 $varName result
    Check $h
    set script $state($h,pending)
    if {$script eq ""} { Fail STATE "no command submitted" }
    Send $h [Request Query]
    if {[catch {Await $h [list QueryReply $script] [Timeout $h] \
            "the host holds no command in progress any more (another client took its result or sent Kill)"} \
            reply options]} {
        set state($h,pending) ""
        return -options $options $reply
    }
    if {$reply eq "running"} { return 0 }
    set state($h,pending) ""
    set result [Finish $h $reply]
    return 1
}

# wait h ?timeoutMs?: polls until the submitted command's result arrives.
proc ::qorsocketapi::client::wait {h {timeout ""}} {
    variable state
    set limit [Limit $h $timeout]
    set deadline [expr {[clock milliseconds] + $limit}]
    set pause 5
    while {![poll $h result]} {
        if {[clock milliseconds] >= $deadline} {
            Fail TIMEOUT "\"$state($h,pending)\" still running after $limit ms: wait again, or kill it"
        }
        Sleep [expr {min($pause, max(1, $deadline - [clock milliseconds]))}]
        set pause [expr {min($pause * 2, 100)}]
    }
    return $result
}

# collect h ?timeoutMs?: takes the result of a non-blocking command that the
# host holds, this client's own or one another connection left behind.
proc ::qorsocketapi::client::collect {h {timeout ""}} {
    variable state
    Check $h
    if {$state($h,pending) ne ""} { return [wait $h $timeout] }
    set limit [Limit $h $timeout]
    set deadline [expr {[clock milliseconds] + $limit}]
    set pause 5
    while 1 {
        Send $h [Request Query]
        set reply [Await $h [list QueryReply ""] [expr {min($limit, [Timeout $h])}] \
            "nothing to collect: the host holds no non-blocking command (none was submitted, or its result\
            was taken or killed), or it is evaluating a blocking command"]
        if {$reply ne "running"} { return [Finish $h $reply] }
        if {[clock milliseconds] >= $deadline} {
            Fail TIMEOUT "the host's non-blocking command is still running after $limit ms: collect again later"
        }
        Sleep [expr {min($pause, max(1, $deadline - [clock milliseconds]))}]
        set pause [expr {min($pause * 2, 100)}]
    }
}

# kill h: gives up the submitted command (the host sends no reply).
proc ::qorsocketapi::client::kill {h} {
    variable state
    Check $h
    if {$state($h,pending) eq ""} { Fail STATE "no command submitted" }
    Send $h [Request Kill]
    set state($h,pending) ""
    return
}

# elements h: every element of the last result, in order: {name type value} each.
proc ::qorsocketapi::client::elements {h} {
    variable state
    Check $h
    return $state($h,elements)
}

# close h ?waitMs?: closes the connection. A submitted command still in
# progress gets waitMs (default 1000) to end, and is killed otherwise, so the
# host never holds a result that nobody collects. A failure other than a
# script's error or a refusal closes the connection by itself (a late reply
# could not be told from the next one); close is then a no-op.
proc ::qorsocketapi::client::close {h {waitMs 1000}} {
    variable state
    # A connection that a failure closed already is closed once more, quietly.
    if {![info exists state($h,sock)]} { return }
    if {$state($h,pending) ne ""} {
        if {[catch {wait $h $waitMs}] && [info exists state($h,pending)] && $state($h,pending) ne ""} {
            catch {kill $h}
        }
    }
    Drop $h
    return
}

# ---- internals ----

proc ::qorsocketapi::client::Fail {kind message} {
    return -code error -level 2 -errorcode [list QORSOCKETAPI $kind] $message
}

# A handle whose connection is closed (by close, or by a failure that put the
# stream out of step) raises {QORSOCKETAPI CONNECTION}.
proc ::qorsocketapi::client::Check {h} {
    variable state
    if {![info exists state($h,sock)]} {
        return -code error -level 2 -errorcode {QORSOCKETAPI CONNECTION} \
            "no connection \"$h\": it was closed, or lost after a failure"
    }
}

# A time-out argument: the connection's own when empty, else a whole number
# of milliseconds above 0.
proc ::qorsocketapi::client::Limit {h timeout} {
    if {$timeout eq ""} { return [Timeout $h] }
    CheckTimeout $timeout
    return $timeout
}

proc ::qorsocketapi::client::CheckTimeout {timeout} {
    if {![string is entier -strict $timeout] || $timeout <= 0} {
        return -code error -level 2 -errorcode {QORSOCKETAPI USAGE} \
            "bad time-out \"$timeout\": must be a whole number of milliseconds above 0"
    }
}

proc ::qorsocketapi::client::Timeout {h} {
    variable state
    Check $h
    return $state($h,timeout)
}

proc ::qorsocketapi::client::RequireIdle {h script} {
    variable state
    Check $h
    if {$state($h,pending) ne ""} {
        Fail STATE "\"$state($h,pending)\" is still pending: wait, poll or kill it first"
    }
    if {$script eq "Query"} { Fail STATE "\"Query\" is the polling command, not a script: use poll or wait" }
}

proc ::qorsocketapi::client::Drop {h} {
    variable state
    catch {::close $state($h,sock)}
    array unset state $h,*
}

proc ::qorsocketapi::client::Sleep {ms} {
    variable state
    set token [incr state(sleep)]
    after $ms [list set ::qorsocketapi::client::state(slept,$token) 1]
    vwait ::qorsocketapi::client::state(slept,$token)
    unset state(slept,$token)
}

# The request bytes: the text escaped for XML, "\r" as a reference (the
# host's socket would turn a raw one into a line feed), UTF-8.
proc ::qorsocketapi::client::Request {text {type ""}} {
    set start [expr {$type eq "" ? "<command>" : "<command type='$type'>"}]
    set body [string map {& &amp; < &lt; > &gt; \r &#13;} $text]
    return [encoding convertto utf-8 "$start$body</command>"]
}

proc ::qorsocketapi::client::Send {h bytes {inStep 1}} {
    variable state
    # Bytes that came after the last reply are no reply to anything sent.
    if {$inStep && ![catch {read $state($h,sock)} stray] && $stray ne ""} {
        Drop $h
        Fail PROTOCOL "unreadable reply: bytes arrived after the end of the last reply, so the replies are out\
            of step; the connection is closed: [string range $stray 0 4095]"
    }
    if {[catch {puts -nonewline $state($h,sock) $bytes; flush $state($h,sock)} message]} {
        Drop $h
        Fail CONNECTION "connection lost while sending: $message"
    }
}

# How the host echoes a text it inserts: UTF-8, each line feed as CR LF.
proc ::qorsocketapi::client::Wire {text} {
    return [encoding convertto utf-8 [string map [list \n \r\n] $text]]
}

proc ::qorsocketapi::client::Text {bytes} {
    return [string map [list \r\n \n] [encoding convertfrom utf-8 $bytes]]
}

# Reads until reader (a command prefix called with the bytes so far) returns
# a value other than "more". Any failure but a refusal closes the connection:
# a late reply could not be told from the next one.
proc ::qorsocketapi::client::Await {h reader limit silence} {
    variable state
    set sock $state($h,sock)
    set state($h,buffer) ""
    set max $state($h,maxreply)
    fileevent $sock readable [list set ::qorsocketapi::client::state($h,event) readable]
    set timer [after $limit [list set ::qorsocketapi::client::state($h,event) timeout]]
    set code [catch {
        while 1 {
            vwait ::qorsocketapi::client::state($h,event)
            if {$state($h,event) eq "timeout"} {
                if {$state($h,buffer) ne ""} {
                    Fail PROTOCOL "unreadable reply: the bytes received formed no whole reply within $limit ms;\
                        the connection is closed: [string range $state($h,buffer) 0 4095]"
                }
                Fail TIMEOUT "no reply within $limit ms[expr {$silence eq "" ? "" : ": $silence"}]"
            }
            append state($h,buffer) [read $sock]
            if {[string length $state($h,buffer)] > $max} {
                Fail PROTOCOL "unreadable reply: it is longer than the limit of $max bytes; the connection is closed"
            }
            set value [{*}$reader $state($h,buffer)]
            if {$value ne "more"} {
                # Bytes that are here already belong to this reply (a value
                # may hold what looks like its end) or put the stream out of
                # step: read them before taking the reply.
                set more [read $sock]
                if {$more eq ""} break
                append state($h,buffer) $more
                set value [{*}$reader $state($h,buffer)]
                if {$value ne "more"} break
            }
            if {[eof $sock]} { Fail CONNECTION "the host closed the connection" }
        }
    } message options]
    after cancel $timer
    if {[info exists state($h,sock)]} { fileevent $sock readable {} }
    if {$code} {
        if {[lindex [dict get $options -errorcode] 1] ne "REFUSED"} {
            Drop $h
        } elseif {[string match "Request is too long*" $message]} {
            Drop $h
        }
        return -code error -errorcode [dict get $options -errorcode] $message
    }
    return $value
}

# An error reply naming echo (or no command: an unreadable request): raises
# the host's message; "more" while it may still come; "" when it is none.
proc ::qorsocketapi::client::Refusal {data echo} {
    variable ResStart
    set head "$ResStart$echo'> <errMsg>"
    set tail "</errMsg> </result>\r\n"
    if {![Prefix $data $head]} { return "" }
    if {[string length $data] < [string length $head$tail] || [string range $data end-[expr {[string length $tail] - 1}] end] ne $tail} {
        return more
    }
    set message [Text [string range $data [string length $head] end-[string length $tail]]]
    return -code error -errorcode {QORSOCKETAPI REFUSED} $message
}

# True when data and text agree as far as both go.
proc ::qorsocketapi::client::Prefix {data text} {
    set n [expr {min([string length $data], [string length $text]) - 1}]
    return [expr {[string range $data 0 $n] eq [string range $text 0 $n]}]
}

# True when data is the start of text and text has not all arrived yet.
proc ::qorsocketapi::client::Partial {data text} {
    return [expr {[string length $data] < [string length $text] && [Prefix $data $text]}]
}

# first: the connection's first request. A host that does not let this client
# in sends its refusal as soon as it accepts the connection, perhaps before
# that request goes out: bytes already waiting are the answer then, not a
# reply out of step.
proc ::qorsocketapi::client::Handshake {h text {first 0}} {
    variable AlreadySet
    Send $h [Request $text handshake] [expr {!$first}]
    set message [Await $h [list HandshakeReply [Wire $text]] [Timeout $h] "no answer to the handshake"]
    if {$message ne "ok" && $message ni $AlreadySet} {
        Drop $h
        Fail REFUSED "the host refused \"$text\": $message"
    }
}

proc ::qorsocketapi::client::HandshakeReply {echo data} {
    variable ResStart
    set success "$ResStart$echo'><element>Success!</element></result>"
    if {$data eq $success} { return ok }
    if {[Partial $data $success]} { return more }
    if {[catch {Refusal $data $echo} found]} { return $found }
    if {$found eq "more"} { return more }
    # A host that does not let this client in answers its first request with
    # a refusal that names no command, then closes the connection.
    if {[catch {Refusal $data ""} found]} { Fail REFUSED "the host refused this client: $found" }
    if {$found eq "more"} { return more }
    Fail PROTOCOL "unexpected answer to the handshake: $data"
}

proc ::qorsocketapi::client::Acknowledgement {script data} {
    variable AckStart
    set ack "$AckStart[Wire $script]'></result>\r\n"
    if {$data eq $ack} { return ack }
    if {[Partial $data $ack]} { return more }
    set refusal [Refusal $data ""]
    if {$refusal eq ""} { Fail PROTOCOL "expected the acknowledgement of \"$script\": $data" }
    return $refusal
}

# The answer to Query: "running", a parsed result, or "more". An empty
# script takes the result of any command.
proc ::qorsocketapi::client::QueryReply {script data} {
    variable AckStart
    set ack "${AckStart}Query'></result>\r\n"
    if {$data eq $ack} { return running }
    if {[Partial $data $ack]} { return more }
    if {$script ne ""} { return [ResultReply $script $data] }
    variable ResStart
    if {![Prefix $data $ResStart]} { Fail PROTOCOL "expected a result reply: $data" }
    # The command attribute is unescaped: try each place where it could end.
    set from [string length $ResStart]
    while {[set end [string first "'>\r\n" $data $from]] >= 0} {
        set command [Text [string range $data [string length $ResStart] [expr {$end - 1}]]]
        if {![catch {ResultReply $command $data} parsed] && $parsed ne "more"} { return $parsed }
        set from [expr {$end + 1}]
    }
    set refusal [Refusal $data ""]
    return [expr {$refusal eq "" ? "more" : $refusal}]
}

# A result reply to script: {elements failed error}, or "more".
proc ::qorsocketapi::client::ResultReply {script data} {
    variable ResStart
    set opening "$ResStart[Wire $script]'>\r\n"
    if {![Prefix $data $opening]} {
        set refusal [Refusal $data ""]
        if {$refusal eq ""} { Fail PROTOCOL "expected the result of \"$script\": $data" }
        return $refusal
    }
    set first [string range $data [string length $opening] [expr {[string length $opening] + 14}]]
    if {$first ne "" && ![Prefix $first "</result>\r\n"] && ![Prefix $first "<errMsg>"] &&
            ![Prefix $first "<element name='"]} {
        Fail PROTOCOL "unreadable reply: a result line is neither an element, the error line nor the closing: $data"
    }
    # Every result reply ends so: below that, no reading is worth its cost.
    if {[string length $data] < [string length $opening] || [string range $data end-10 end] ne "</result>\r\n"} {
        return more
    }
    set body [Body $data [string length $opening]]
    return [expr {$body eq "" ? "more" : $body}]
}

# Walks the body from pos: {elements failed error} when it reads as a whole
# body up to the last byte of data, "" otherwise. Values are inserted
# unescaped, so a value ends at the first "</element>\r\n" after which the
# rest of the bytes still reads as a valid body to their end: the shortest
# value first, then the shortest next one, and so on; a name likewise ends at
# the first "' valtype='" after which the rest reads to the end. Which terminators allow a whole reading is worked out once,
# from the last one back (each depends only on later ones), without
# recursion; the C++ and Python clients read the same way.
proc ::qorsocketapi::client::Body {data pos} {
    set r(data) $data
    set r(ends) [Occurrences $data "</element>\r\n" $pos]
    set r(types) [Occurrences $data "' valtype='" $pos]
    set count [llength $r(ends)]
    set r(count) $count
    set r(bodyAfter) [lrepeat $count 0]
    set r(listAfter) [lrepeat $count 0]
    set r(nextBody) [lrepeat [expr {$count + 1}] $count]
    set r(nextList) [lrepeat [expr {$count + 1}] $count]
    set types [llength $r(types)]
    set r(nextType) [lrepeat [expr {$types + 1}] $types]
    # From the last position back: terminators and value types in turn.
    set k $count
    set t $types
    while {$k > 0 || $t > 0} {
        if {$t == 0 || ($k > 0 && [lindex $r(ends) $k-1] > [lindex $r(types) $t-1])} {
            incr k -1
            set after [expr {[lindex $r(ends) $k] + 12}]
            set body [BodyFrom r $after]
            set list [ListFrom r $after]
            lset r(bodyAfter) $k $body
            lset r(listAfter) $k $list
            lset r(nextBody) $k [expr {$body ? $k : [lindex $r(nextBody) $k+1]}]
            lset r(nextList) $k [expr {$list ? $k : [lindex $r(nextList) $k+1]}]
        } else {
            incr t -1
            set reads [TypeFrom r [expr {[lindex $r(types) $t] + 11}]]
            lset r(nextType) $t [expr {$reads ? $t : [lindex $r(nextType) $t+1]}]
        }
    }
    if {![BodyFrom r $pos]} { return "" }
    set elements {}
    while 1 {
        if {[At $data $pos "</result>\r\n"]} { return [list $elements 0 ""] }
        if {[At $data $pos "<errMsg>"]} {
            return [list $elements 1 [Text [string range $data $pos+8 end-22]]]
        }
        set type [TypeAt r $pos]
        set name [Text [string range $data $pos+15 $type-12]]
        if {[At $data $type "str'>"]} {
            set k [lindex $r(nextBody) [FirstFrom $r(ends) $type+5]]
            lappend elements [list $name str [Text [string range $data $type+5 [lindex $r(ends) $k]-1]]]
        } elseif {[At $data $type "int'>"]} {
            set k [FirstFrom $r(ends) $type+5]
            lappend elements [list $name int [string range $data $type+5 [lindex $r(ends) $k]-1]]
        } else {
            set pos [expr {$type + 8}]
            set entries {}
            while {![At $data $pos "</element>\r\n"]} {
                set k [lindex $r(nextList) [FirstFrom $r(ends) $pos+24]]
                lappend entries [Text [string range $data $pos+24 [lindex $r(ends) $k]-1]]
                set pos [expr {[lindex $r(ends) $k] + 12}]
            }
            lappend elements [list $name list $entries]
            set k [FirstFrom $r(ends) $pos]
        }
        set pos [expr {[lindex $r(ends) $k] + 12}]
    }
}

# Whether the bytes from pos read as the rest of a body, to their end (r: the reading's array).
proc ::qorsocketapi::client::BodyFrom {name pos} {
    upvar 1 $name r
    set data $r(data)
    if {[At $data $pos "</result>\r\n"]} { return [expr {$pos + 11 == [string length $data]}] }
    if {[At $data $pos "<errMsg>"]} {
        return [expr {[string range $data end-21 end] eq "</errMsg>\r\n</result>\r\n" &&
                      $pos + 8 <= [string length $data] - 22}]
    }
    if {![At $data $pos "<element name='"]} { return 0 }
    return [expr {[TypeAt r $pos] >= 0}]
}

# Whether the bytes from type (after a "' valtype='") read as the rest of an element, then of a body.
proc ::qorsocketapi::client::TypeFrom {name type} {
    upvar 1 $name r
    set data $r(data)
    if {[At $data $type "str'>"]} {
        return [expr {[lindex $r(nextBody) [FirstFrom $r(ends) $type+5]] < $r(count)}]
    }
    if {[At $data $type "int'>"]} {
        set k [FirstFrom $r(ends) $type+5]
        if {$k >= $r(count)} { return 0 }
        set digits [string range $data $type+5 [lindex $r(ends) $k]-1]
        return [expr {[regexp {^-?(0|[1-9][0-9]*)$} $digits] && [lindex $r(bodyAfter) $k]}]
    }
    if {[At $data $type "list'>\r\n"]} { return [ListFrom r [expr {$type + 8}]] }
    return 0
}

# Whether the bytes from pos read as the rest of a list (entries, its end), then the rest of a body.
proc ::qorsocketapi::client::ListFrom {name pos} {
    upvar 1 $name r
    if {[At $r(data) $pos "</element>\r\n"]} { return [lindex $r(bodyAfter) [FirstFrom $r(ends) $pos]] }
    if {![At $r(data) $pos "\t<element valtype='str'>"]} { return 0 }
    return [expr {[lindex $r(nextList) [FirstFrom $r(ends) $pos+24]] < $r(count)}]
}

# Where the value type starts for the element line at pos: after the first
# "' valtype='" from which the rest reads to the end; -1 when there is none.
proc ::qorsocketapi::client::TypeAt {name pos} {
    upvar 1 $name r
    set t [lindex $r(nextType) [FirstFrom $r(types) $pos+15]]
    if {$t >= [llength $r(types)]} { return -1 }
    return [expr {[lindex $r(types) $t] + 11}]
}

proc ::qorsocketapi::client::At {data pos literal} {
    return [expr {[string range $data $pos [expr {$pos + [string length $literal] - 1}]] eq $literal}]
}

# Where needle stands in data from from on, in order.
proc ::qorsocketapi::client::Occurrences {data needle from} {
    set found {}
    while {[set at [string first $needle $data $from]] >= 0} {
        lappend found $at
        set from [expr {$at + 1}]
    }
    return $found
}

# The index of the first of the sorted positions that is at least from.
proc ::qorsocketapi::client::FirstFrom {positions from} {
    # from may be a sum ("$pos+24"), so it is evaluated as an expression.
    return [expr {[lsearch -sorted -integer -bisect $positions [expr "$from - 1"]] + 1}]
}

# The result dict of a parsed reply; raises the host's error for a failed script.
proc ::qorsocketapi::client::Finish {h reply} {
    variable state
    lassign $reply elements failed error
    set state($h,elements) $elements
    set result [dict create]
    foreach element $elements {
        lassign $element name type value
        dict set result $name [list $type $value]
    }
    if {$failed} { return -code error -errorcode {QORSOCKETAPI EVAL} $error }
    return $result
}

package provide qorsocketapi::client 1.0
