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
# a lost connection {QORSOCKETAPI CONNECTION}. Every wait has a time-out; it
# waits in the event loop (vwait), so the calling tool keeps serving events.
# Replies are read by their fixed structure, never by an XML parser: the host
# inserts command texts and values unescaped.

package require Tcl 8.6

namespace eval ::qorsocketapi::client {
    namespace export connect run submit poll wait kill collect elements close
    # Also one command: qorsocketapi::client run $c script.
    namespace ensemble create
    variable counter 0
    # Per connection h: sock, timeout (ms), pending (script or ""), buffer,
    # event, elements (of the last result).
    variable state

    variable ResStart "<result type='res' command='"
    variable AckStart "<result type='ack' command='"
    variable BusyHint "the host is busy with another command, or holds a non-blocking result that nobody\
        collected (qorsocketapi::client::collect takes it)"
    variable AlreadySet [list \
        "Protocol Version Number has already been set! It cannot be changed now." \
        "pleq ID has already been set! It cannot be changed now."]
}

# connect ?-host H? ?-port P? ?-id ID? ?-timeout MS?: opens a connection and
# settles the handshake; returns its handle.
proc ::qorsocketapi::client::connect {args} {
    variable counter
    variable state
    set options [dict create -host 127.0.0.1 -port 4444 -id "ulvo-tcl-[pid]" -timeout 10000]
    if {[llength $args] % 2} {
        return -code error "wrong # args: should be \"connect ?-host H? ?-port P? ?-id ID? ?-timeout MS?\""
    }
    foreach {key value} $args {
        if {![dict exists $options $key]} {
            return -code error "bad option \"$key\": must be -host, -port, -id or -timeout"
        }
        dict set options $key $value
    }
    if {[string first < [dict get $options -id]] >= 0 || [dict get $options -id] eq ""} {
        return -code error "a client identifier must be non-empty and hold no '<'"
    }
    if {[catch {socket [dict get $options -host] [dict get $options -port]} sock]} {
        Fail CONNECTION "cannot connect to [dict get $options -host]:[dict get $options -port]: $sock"
    }
    fconfigure $sock -translation binary -blocking 0 -buffering none
    set h qorsocketapi[incr counter]
    set state($h,sock) $sock
    set state($h,timeout) [dict get $options -timeout]
    set state($h,pending) ""
    set state($h,buffer) ""
    set state($h,elements) {}
    if {[catch {
        Handshake $h "version v1.0"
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
    set limit [expr {$timeout eq "" ? [Timeout $h] : $timeout}]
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
    set limit [expr {$timeout eq "" ? [Timeout $h] : $timeout}]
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
    if {$state($h,pending) ne ""} { return [wait $h $timeout] }
    set limit [expr {$timeout eq "" ? [Timeout $h] : $timeout}]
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

proc ::qorsocketapi::client::Check {h} {
    variable state
    if {![info exists state($h,sock)]} { return -code error -level 2 "no connection \"$h\"" }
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

proc ::qorsocketapi::client::Send {h bytes} {
    variable state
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
    fileevent $sock readable [list set ::qorsocketapi::client::state($h,event) readable]
    set timer [after $limit [list set ::qorsocketapi::client::state($h,event) timeout]]
    set code [catch {
        while 1 {
            vwait ::qorsocketapi::client::state($h,event)
            if {$state($h,event) eq "timeout"} {
                if {$state($h,buffer) ne ""} { Fail PROTOCOL "reply unreadable or cut short: $state($h,buffer)" }
                Fail TIMEOUT "no reply within $limit ms[expr {$silence eq "" ? "" : ": $silence"}]"
            }
            append state($h,buffer) [read $sock]
            set value [{*}$reader $state($h,buffer)]
            if {$value ne "more"} break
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

proc ::qorsocketapi::client::Handshake {h text} {
    variable AlreadySet
    Send $h [Request $text handshake]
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
    set closing "</result>\r\n"
    if {[string length $data] < [string length $opening] || [string range $data end-10 end] ne $closing} {
        return more
    }
    set body [Body $data [string length $opening]]
    return [expr {$body eq "" ? "more" : $body}]
}

# Walks the body from pos: {elements failed error} when it reaches the end of data
# exactly, "" otherwise. A value ends at the first "</element>\r\n" after which
# the body goes on validly.
proc ::qorsocketapi::client::Body {data pos} {
    set elements {}
    set last [string length $data]
    while 1 {
        if {[string range $data $pos end] eq "</result>\r\n"} { return [list $elements 0 ""] }
        if {[string range $data $pos [expr {$pos + 7}]] eq "<errMsg>"} {
            set tail "</errMsg>\r\n</result>\r\n"
            if {[string range $data end-[expr {[string length $tail] - 1}] end] ne $tail} { return "" }
            return [list $elements 1 [Text [string range $data [expr {$pos + 8}] end-[string length $tail]]]]
        }
        set start "<element name='"
        if {[string range $data $pos [expr {$pos + [string length $start] - 1}]] ne $start} { return "" }
        set nameFrom [expr {$pos + [string length $start]}]
        set nameTo [string first "' valtype='" $data $nameFrom]
        if {$nameTo < 0} { return "" }
        set name [Text [string range $data $nameFrom [expr {$nameTo - 1}]]]
        set at [expr {$nameTo + 11}]
        set kind [string range $data $at [expr {$at + 7}]]
        if {$kind eq "list'>\r\n"} {
            set pos [expr {$at + 8}]
            set entries {}
            while {[string range $data $pos [expr {$pos + 11}]] ne "</element>\r\n"} {
                set entry "\t<element valtype='str'>"
                if {[string range $data $pos [expr {$pos + [string length $entry] - 1}]] ne $entry} { return "" }
                lassign [Value $data [expr {$pos + [string length $entry]}] {"\t<element valtype='str'>" "</element>\r\n"}] value pos
                if {$pos < 0} { return "" }
                lappend entries $value
            }
            incr pos 12
            lappend elements [list $name list $entries]
        } elseif {[string range $data $at [expr {$at + 4}]] in {"str'>" "int'>"}} {
            set type [string range $data $at [expr {$at + 2}]]
            lassign [Value $data [expr {$at + 5}] {"<element name='" "<errMsg>" "</result>\r\n"}] value pos
            if {$pos < 0} { return "" }
            lappend elements [list $name $type $value]
        } else {
            return ""
        }
    }
}

# The value from pos to the first "</element>\r\n" that one of next follows
# (the closing only at the very end): {value nextPos}, nextPos -1 when none.
proc ::qorsocketapi::client::Value {data pos next} {
    set from $pos
    while {[set at [string first "</element>\r\n" $data $from]] >= 0} {
        set after [expr {$at + 12}]
        foreach candidate $next {
            set stop [expr {$after + [string length $candidate] - 1}]
            if {[string range $data $after $stop] eq $candidate &&
                    ($candidate ne "</result>\r\n" || $stop == [string length $data] - 1)} {
                return [list [Text [string range $data $pos [expr {$at - 1}]]] $after]
            }
        }
        set from [expr {$at + 1}]
    }
    return [list "" -1]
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
