# qorsocketapi::client: a pure-Tcl client of a QorSocketApi host, so that one
# Tcl tool can drive another.
#
# open makes a connection that uses a session when the host offers one
# (version 1.0 otherwise): eval, submit, wait, done, state, cancel, status;
# see docs/tcl-client.md and the section "sessions" below.
#
#   set c [qorsocketapi::client open -port 4444 -onoutput {puts -nonewline}]
#   set r [qorsocketapi::client eval $c {puts hi; expr 6*7}] ;# value 42 output "hi\n" ...
#
# connect makes a connection of version 1.0, with the calls described here:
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
    namespace export connect run submit poll wait kill collect elements close \
        open eval cancel done state status protocol
    # Also one command: qorsocketapi::client run $c script.
    namespace ensemble create
    variable counter 0
    # Per connection h: sock, timeout (ms), maxreply (bytes), pending (script
    # or ""), buffer, event, elements (of the last result). Owned by the
    # thread that loaded the package, like its channels.
    variable state

    # The largest reply taken unless -maxreply says otherwise: 256 MiB.
    variable DefaultMaxReply [expr {256 << 20}]
    # The most bytes taken from the socket at a time, so that a reply or
    # packet over its limit is refused after at most this much more.
    variable ReadChunk [expr {1 << 20}]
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
    return [Connect [ConnectOptions $args] version]
}

# The options of connect, checked, with their defaults.
proc ::qorsocketapi::client::ConnectOptions {arguments} {
    variable DefaultMaxReply
    set options [dict create -host 127.0.0.1 -port 4444 -id "ulvo-tcl-[pid]" -timeout 10000 \
        -maxreply $DefaultMaxReply]
    if {[llength $arguments] % 2} {
        return -code error -errorcode {QORSOCKETAPI USAGE} \
            "wrong # args: should be \"connect ?-host H? ?-port P? ?-id ID? ?-timeout MS? ?-maxreply BYTES?\""
    }
    foreach {key value} $arguments {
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
    return $options
}

# Opens the connection of options and settles the handshake: "version" for
# version 1.0, "session" for a session when the host offers one (then
# state(h,protocol) is "session" and state(h,session) the host's opening),
# version 1.0 otherwise.
proc ::qorsocketapi::client::Connect {options handshake} {
    variable counter
    variable state
    if {[catch {socket [dict get $options -host] [dict get $options -port]} sock]} {
        Fail CONNECTION "cannot connect to [dict get $options -host]:[dict get $options -port]: $sock"
    }
    fconfigure $sock -translation binary -blocking 0 -buffering none -buffersize 1048576
    set h qorsocketapi[incr counter]
    set state($h,sock) $sock
    set state($h,timeout) [dict get $options -timeout]
    set state($h,maxreply) [dict get $options -maxreply]
    set state($h,pending) ""
    set state($h,buffer) ""
    set state($h,elements) {}
    set state($h,kind) classic
    set state($h,protocol) 1.0
    if {[catch {
        if {$handshake ne "session" || ![SessionHandshake $h [dict get $options -id]]} {
            # A host without sessions answered the session handshake: its
            # version 1.0 handshake follows on the same connection.
            Handshake $h "version v1.0" [expr {$handshake ne "session"}]
            Handshake $h "pleq [dict get $options -id]"
        }
    } message options]} {
        Drop $h
        return -options $options $message
    }
    return $h
}

# run h script ?timeoutMs?: evaluates script and returns its result dict.
proc ::qorsocketapi::client::run {h script {timeout ""}} {
    variable BusyHint
    Classic $h
    RequireIdle $h $script
    Send $h [Request $script]
    set limit [Limit $h $timeout]
    return [Finish $h [Await $h [list ResultReply $script] $limit \
        "the script is still running, or $BusyHint"]]
}

# submit h script: starts script as a non-blocking command. (On a
# connection made by open: submit h script ?options?, see session.tcl.)
proc ::qorsocketapi::client::submit {h script args} {
    variable state
    Check $h
    # tailcall: a rejected or failed job raises its error from submit itself.
    if {$state($h,kind) eq "jobs"} { tailcall SubmitJob $h $script $args }
    if {$args ne {}} { Fail USAGE "wrong # args: should be \"submit h script\"" }
    ClassicSubmit $h $script
}

proc ::qorsocketapi::client::ClassicSubmit {h script} {
    variable state
    variable BusyHint
    Classic $h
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
    Classic $h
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
# (On a connection made by open: wait h job ?-timeout MS?, see session.tcl.)
proc ::qorsocketapi::client::wait {h args} {
    variable state
    Check $h
    if {$state($h,kind) eq "jobs"} {
        if {$args eq {}} { Fail USAGE "wrong # args: should be \"wait h job ?-timeout MS?\"" }
        tailcall WaitJob $h [lindex $args 0] [lrange $args 1 end]
    }
    if {[llength $args] > 1} { Fail USAGE "wrong # args: should be \"wait h ?timeoutMs?\"" }
    ClassicWait $h {*}$args
}

proc ::qorsocketapi::client::ClassicWait {h {timeout ""}} {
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
    Classic $h
    if {$state($h,pending) ne ""} { return [ClassicWait $h $timeout] }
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
    Classic $h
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
    if {![info exists state($h,sock)]} {
        array unset state $h,*
        return
    }
    # A session's host cancels the jobs of a connection that closes.
    if {($state($h,kind) eq "classic" || [V1 $h]) && $state($h,pending) ne ""} {
        if {[catch {ClassicWait $h $waitMs}] && [info exists state($h,pending)] && $state($h,pending) ne ""} {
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

# The calls of version 1.0 (run, poll, kill, collect) need a connection
# without a session.
proc ::qorsocketapi::client::Classic {h} {
    variable state
    Check $h
    if {$state($h,kind) eq "jobs" && ![V1 $h]} {
        return -code error -level 2 -errorcode {QORSOCKETAPI STATE} \
            "\"$h\" is in a session: use eval, submit, wait and cancel"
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
    variable ReadChunk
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
            append state($h,buffer) [read $sock $ReadChunk]
            if {[string length $state($h,buffer)] > $max} {
                Fail PROTOCOL "unreadable reply: it is longer than the limit of $max bytes; the connection is closed"
            }
            set value [{*}$reader $state($h,buffer)]
            if {$value ne "more"} {
                # Bytes that are here already belong to this reply (a value
                # may hold what looks like its end) or put the stream out of
                # step: read them before taking the reply.
                set more [read $sock $ReadChunk]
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

# The session handshake, the connection's first request: 1 when the host
# opened a session (state(h,protocol) is then "session" and state(h,session)
# its opening as a dict), 0 when it answered as a host without sessions.
proc ::qorsocketapi::client::SessionHandshake {h name} {
    variable state
    set text "session $name"
    Send $h [Request $text handshake] 0
    lassign [Await $h [list SessionReply [Wire $text]] [Timeout $h] "no answer to the session handshake"] kind answer
    if {$kind ne "session"} { return 0 }
    set state($h,protocol) session
    set state($h,session) [dict create version [dict get $answer version] client [dict get $answer client] \
        tcl [dict get $answer tcl] features [split [dict get $answer features] " "]]
    return 1
}

proc ::qorsocketapi::client::SessionReply {echo data} {
    if {[Prefix $data "<session "]} {
        # Await calls this after each piece it reads, at most a chunk: a line
        # end that came before would have been found then. Searching only the
        # last chunk keeps an endless opening from costing its square.
        variable ReadChunk
        set tail [string range $data end-$ReadChunk end]
        set end [string first \n $tail]
        if {$end < 0} { return more }
        incr end [expr {[string length $data] - [string length $tail]}]
        if {$end != [string length $data] - 1} {
            Fail PROTOCOL "unreadable reply: bytes after the opening of the session: [string range $data 0 4095]"
        }
        set answer [packets::Read [string range $data 0 end-1]]
        if {[dict get $answer kind] ne "session"} { Fail PROTOCOL "unexpected answer to the session handshake: $data" }
        return [list session $answer]
    }
    if {[catch {Refusal $data $echo} found]} { return [list refused $found] }
    if {$found eq "more"} { return more }
    # A host that does not let this client in refuses it without naming a command.
    if {[catch {Refusal $data ""} found]} { Fail REFUSED "the host refused this client: $found" }
    if {$found eq "more"} { return more }
    Fail PROTOCOL "unexpected answer to the session handshake: $data"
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

# ---- sessions ----

# Connections opened with qorsocketapi::client open: a session when the host
# offers one, version 1.0 otherwise (docs/tcl-client.md describes the
# commands).
#
# In a session the connection's socket has a readable handler for its whole
# life: each packet line is read as it arrives, wherever the event loop runs
# (in a wait of this package or in the tool's own vwait), so output and
# progress callbacks are called while a job runs. Requests are kept in
# state($h,req:ID), a dict: kind, done (0/1), kept (bytes of output kept),
# dropped (bytes the host dropped), discarded (bytes beyond -maxoutput), run,
# packet (the answer), abandoned (1 when nobody waits for the answer any
# more), onoutput, onprogress; the output kept for it (none when it has an
# output callback) in state($h,output:ID). Everything belongs to the thread
# that loaded the package.

namespace eval ::qorsocketapi::client {
    # The limit of a deadline that the host takes, in seconds.
    variable MaxDeadline 31536000
    # The output of a job kept for its result unless -maxoutput says
    # otherwise (output handed to a callback is not kept): 64 MiB.
    variable DefaultMaxOutput [expr {64 << 20}]
}

# open ?-host H? ?-port P? ?-id NAME? ?-timeout MS? ?-maxreply BYTES?
#      ?-maxoutput BYTES? ?-version auto|1.0? ?-onoutput CMD? ?-onprogress CMD?
proc ::qorsocketapi::client::open {args} {
    variable state
    variable DefaultMaxOutput
    set options [Options open $args [dict create -version auto -onoutput {} -onprogress {} \
        -maxoutput $DefaultMaxOutput] {-host -port -id -timeout -maxreply}]
    set version [dict get $options -version]
    if {$version ni {auto 1.0}} {
        Fail USAGE "bad -version \"$version\": must be auto or 1.0"
    }
    set maxOutput [dict get $options -maxoutput]
    if {![string is entier -strict $maxOutput] || $maxOutput < 0} {
        Fail USAGE "bad -maxoutput \"$maxOutput\": must be a whole number of bytes, 0 or more"
    }
    set h [Connect [ConnectOptions [dict remove $options -version -onoutput -onprogress -maxoutput]] \
        [expr {$version eq "1.0" ? "version" : "session"}]]
    set state($h,kind) jobs
    set state($h,seq) 0
    set state($h,onoutput) [dict get $options -onoutput]
    set state($h,onprogress) [dict get $options -onprogress]
    set state($h,maxoutput) $maxOutput
    if {$state($h,protocol) ne "session"} {
        set state($h,protocol) [dict create version 1.0 client "" tcl "" features {}]
    } else {
        set state($h,protocol) $state($h,session)
        unset state($h,session)
        set state($h,partial) ""
        set state($h,partialSize) 0
        set state($h,lines) {}
        set state($h,next) 0
        set state($h,lastSent) ""
        fileevent $state($h,sock) readable [list ::qorsocketapi::client::Readable $h]
    }
    return $h
}

# protocol h: {version 2.0|1.0 tcl PATCHLEVEL features {...}} of the connection.
proc ::qorsocketapi::client::protocol {h} {
    variable state
    RequireJobs $h
    return $state($h,protocol)
}

# eval h script ?-deadline S? ?-timeout MS? ?-echo 0|1? ?-onoutput CMD? ?-onprogress CMD?:
# runs script and returns {value output elements status run dropped}.
proc ::qorsocketapi::client::eval {h script args} {
    variable state
    RequireJobs $h
    set options [JobOptions $h eval $args {-timeout {}}]
    if {[V1 $h]} {
        set limit [V1Limit $h $options]
        set code [catch {run $h $script $limit} reply replyOptions]
        return [V1Outcome $h {} $code $reply $replyOptions]
    }
    set id [Post $h eval $script $options]
    set limit [Limit $h [dict get $options -timeout]]
    if {[dict get $options -deadline] ne "" && [dict get $options -timeout] eq ""} {
        set limit [expr {$limit + int(ceil([dict get $options -deadline] * 1000))}]
    }
    if {![WaitFor $h $id $limit]} {
        # Nobody takes this result any more: the job is stopped, and what it
        # still sends is read and dropped.
        dict set state($h,req:$id) abandoned 1
        catch {Post $h cancel "" [dict create job $id] 1}
        Fail TIMEOUT "no result of the script within $limit ms; the job is cancelled"
    }
    return [Outcome $h $id]
}

# submit (on a connection made by open) h script ?-deadline S? ?-echo 0|1?
# ?-keep 0|1? ?-onoutput CMD? ?-onprogress CMD?: queues script as a job and
# returns its id once the host has accepted it.
proc ::qorsocketapi::client::SubmitJob {h script arguments} {
    variable state
    set options [JobOptions $h submit $arguments {-keep 0}]
    if {[V1 $h]} {
        ClassicSubmit $h $script
        set id j[incr state($h,seq)]
        set state($h,v1job) $id
        return $id
    }
    set id [Post $h submit $script $options]
    if {![WaitFor $h $id [Timeout $h] {accepted done}]} {
        dict set state($h,req:$id) abandoned 1
        Fail TIMEOUT "the host did not accept the job within [Timeout $h] ms"
    }
    set record $state($h,req:$id)
    if {[dict get $record done] && [dict get $record packet kind] eq "rejected"} { return [Outcome $h $id] }
    return $id
}

# wait (on a connection made by open) h job ?-timeout MS?: the job's result,
# as eval returns it; a time-out leaves the job running.
proc ::qorsocketapi::client::WaitJob {h job arguments} {
    variable state
    set options [Options wait $arguments {-timeout {}} {}]
    set limit [Limit $h [dict get $options -timeout]]
    if {[V1 $h]} {
        V1Job $h $job
        if {[info exists state($h,v1result)]} {
            lassign $state($h,v1result) code reply options
            unset state($h,v1result) state($h,v1job)
            return [V1Outcome $h $job $code $reply $options]
        }
        set code [catch {ClassicWait $h $limit} reply options]
        if {$code && [dict get $options -errorcode] eq {QORSOCKETAPI TIMEOUT}} {
            return -options $options $reply
        }
        unset -nocomplain state($h,v1job)
        return [V1Outcome $h $job $code $reply $options]
    }
    SessionJob $h $job
    if {![WaitFor $h $job $limit]} { Fail TIMEOUT "job \"$job\" has not ended within $limit ms: wait again, or cancel it" }
    return [Outcome $h $job]
}

# done h job: 1 once the job's result has arrived (wait then returns at once).
proc ::qorsocketapi::client::done {h job} {
    variable state
    RequireJobs $h
    if {[V1 $h]} {
        V1Job $h $job
        if {![info exists state($h,v1result)]} {
            set code [catch {poll $h reply} ended options]
            if {$code || $ended} {
                set state($h,v1result) [list $code [expr {$code ? $ended : $reply}] $options]
            }
        }
        return [info exists state($h,v1result)]
    }
    SessionJob $h $job
    return [dict get $state($h,req:$job) done]
}

# state h job: queued, running or done.
proc ::qorsocketapi::client::state {h job} {
    variable state
    if {[done $h $job]} { return done }
    if {[V1 $h]} { return running }
    set code [catch {Ask $h query [dict create job $job] "the query of job \"$job\""} packet options]
    # The job may have ended (and its result been taken, by a callback)
    # between the query and its answer.
    if {![info exists state($h,req:$job)] || [dict get $state($h,req:$job) done]} { return done }
    if {$code} { return -options $options $packet }
    if {[dict get $packet kind] ne "job"} {
        Fail PROTOCOL "unexpected answer to the query of job \"$job\": [dict get $packet kind]"
    }
    return [dict get $packet state]
}

# cancel h job|* ?-run?: cancels a job of this connection (* all of them;
# with -run, job is the run number of any job of the host). Returns how many
# jobs it hit, once the host has answered; each of them ends with its result.
proc ::qorsocketapi::client::cancel {h job args} {
    variable state
    RequireJobs $h
    set byRun [expr {$args eq "-run"}]
    if {$args ni {{} -run}} { Fail USAGE "wrong # args: should be \"cancel h job|* ?-run?\"" }
    if {[V1 $h]} {
        if {$byRun} { Fail UNSUPPORTED "cancel -run needs a session; the host speaks version 1.0 only" }
        if {$job ne "*"} { V1Job $h $job }
        if {![info exists state($h,v1job)] || [info exists state($h,v1result)]} {
            unset -nocomplain state($h,v1job) state($h,v1result)
            return 0
        }
        # Version 1.0 can only give the command up: the host finishes it.
        kill $h
        unset state($h,v1job)
        return 1
    }
    if {$byRun} {
        if {![string is entier -strict $job] || $job < 0} { Fail USAGE "bad run number \"$job\"" }
        set target [dict create run $job]
    } else {
        if {$job ne "*"} { SessionJob $h $job }
        set target [dict create job $job]
    }
    return [dict get [Ask $h cancel $target "the cancel"] count]
}

# status h: the host's state as a dict: state connections sessions queued
# served uptime running (a dict of run peer client seconds script, or empty).
proc ::qorsocketapi::client::status {h} {
    variable state
    RequireJobs $h
    if {[V1 $h]} { Fail UNSUPPORTED "status needs a session; the host speaks version 1.0 only" }
    return [dict remove [Ask $h status {} "the status request"] kind id]
}

# ---- internals of sessions ----

# Options of a call: args as -key value pairs, checked against defaults and
# the keys passed through as they are.
proc ::qorsocketapi::client::Options {call arguments defaults {passed {}}} {
    if {[llength $arguments] % 2} { Fail USAGE "wrong # args to $call: options come in pairs" }
    set options $defaults
    foreach {key value} $arguments {
        if {![dict exists $defaults $key] && $key ni $passed} {
            Fail USAGE "bad option \"$key\" for $call: must be [join [concat [dict keys $defaults] $passed] {, }]"
        }
        dict set options $key $value
    }
    return $options
}

# The options of eval and submit; callbacks default to the connection's.
proc ::qorsocketapi::client::JobOptions {h call arguments extra} {
    variable state
    variable MaxDeadline
    set defaults [dict merge [dict create -deadline {} -echo 0 \
        -onoutput [expr {[info exists state($h,onoutput)] ? $state($h,onoutput) : ""}] \
        -onprogress [expr {[info exists state($h,onprogress)] ? $state($h,onprogress) : ""}]] $extra]
    set options [Options $call $arguments $defaults]
    set deadline [dict get $options -deadline]
    if {$deadline ne "" && (![regexp {^[0-9]+(\.[0-9]+)?$} $deadline] || $deadline <= 0 || $deadline > $MaxDeadline)} {
        Fail USAGE "bad -deadline \"$deadline\": must be a number of seconds above 0 and at most $MaxDeadline"
    }
    foreach flag {-echo -keep} {
        if {[dict exists $options $flag] && ![string is boolean -strict [dict get $options $flag]]} {
            Fail USAGE "bad $flag \"[dict get $options $flag]\": must be a boolean"
        }
    }
    return $options
}

proc ::qorsocketapi::client::RequireJobs {h} {
    variable state
    Check $h
    if {$state($h,kind) ne "jobs"} { Fail STATE "\"$h\" was made by connect: open makes connections for this call" }
}

proc ::qorsocketapi::client::V1 {h} {
    variable state
    return [expr {[dict get $state($h,protocol) version] eq "1.0"}]
}

# A session request: sends it and returns its id. options: the -options of
# eval and submit, or the attributes of query and cancel (job, run).
# abandoned: nobody waits for the answer.
proc ::qorsocketapi::client::Post {h kind text options {abandoned 0}} {
    variable state
    Check $h
    set id [dict get {eval e submit j query q cancel c status s} $kind][incr state($h,seq)]
    set attributes " id='$id'"
    set record [dict create kind $kind done 0 accepted 0 kept 0 dropped 0 discarded 0 run "" packet {} \
        abandoned $abandoned onoutput {} onprogress {}]
    if {$kind in {eval submit}} {
        if {[dict get $options -deadline] ne ""} { append attributes " deadline='[dict get $options -deadline]'" }
        if {[dict get $options -echo]} { append attributes " echo='1'" }
        if {[dict exists $options -keep] && [dict get $options -keep]} { append attributes " keep='1'" }
        dict set record onoutput [dict get $options -onoutput]
        dict set record onprogress [dict get $options -onprogress]
    } else {
        dict for {key value} $options { append attributes " $key='$value'" }
    }
    set body [string map {& &amp; < &lt; > &gt; \r &#13;} $text]
    set state($h,req:$id) $record
    set state($h,output:$id) ""
    set state($h,lastSent) $id
    Send $h [encoding convertto utf-8 "<command type='$kind'$attributes>$body</command>"] 0
    return $id
}

# A request that the host answers at once (query, cancel, status) with the
# attributes given: its answer packet; a rejected request raises.
proc ::qorsocketapi::client::Ask {h kind attributes what} {
    variable state
    set id [Post $h $kind "" $attributes]
    if {![WaitFor $h $id [Timeout $h]]} {
        dict set state($h,req:$id) abandoned 1
        return -code error -errorcode {QORSOCKETAPI TIMEOUT} "no answer to $what within [Timeout $h] ms"
    }
    set packet [dict get $state($h,req:$id) packet]
    Forget $h $id
    if {[dict get $packet kind] eq "rejected"} { Rejected $packet }
    return $packet
}

# Removes the record of request id and the output kept for it.
proc ::qorsocketapi::client::Forget {h id} {
    variable state
    unset state($h,req:$id) state($h,output:$id)
}

# Raises the rejection of a request from the caller of the caller.
proc ::qorsocketapi::client::Rejected {packet} {
    return -code error -level 3 -errorcode [list QORSOCKETAPI REJECTED [dict get $packet reason]] \
        [dict get $packet text]
}

# A job of this connection that nobody has taken the result of.
proc ::qorsocketapi::client::SessionJob {h job} {
    variable state
    if {![info exists state($h,req:$job)] || [dict get $state($h,req:$job) kind] ni {eval submit} ||
            [dict get $state($h,req:$job) abandoned]} {
        Fail STATE "no job \"$job\" here: it was never submitted, or its result was taken"
    }
}

# Waits in the event loop until request id has its answer (one of fields of
# its record is 1): 1, or 0 when limit ms passed first. Raises the failure
# that closed the connection.
proc ::qorsocketapi::client::WaitFor {h id limit {fields done}} {
    variable state
    set deadline [expr {[clock milliseconds] + $limit}]
    set timer [after $limit [list set ::qorsocketapi::client::state($h,wake) timeout]]
    while 1 {
        if {![info exists state($h,req:$id)]} {
            after cancel $timer
            Fail CONNECTION "the connection \"$h\" was closed while a call waited"
        }
        if {[lsearch [lmap field $fields {dict get $state($h,req:$id) $field}] 1] >= 0} break
        if {[info exists state($h,lost)]} {
            after cancel $timer
            lassign $state($h,lost) kind message
            Fail $kind $message
        }
        if {[clock milliseconds] >= $deadline} {
            after cancel $timer
            return 0
        }
        vwait ::qorsocketapi::client::state($h,wake)
    }
    after cancel $timer
    return 1
}

# The readable handler of a session: reads what has arrived, at most a chunk,
# and handles each whole line. Lines wait in state(h,lines) from
# state(h,next) on, so that a callback that runs the event loop (and this
# handler) while a line is handled keeps them in order.
proc ::qorsocketapi::client::Readable {h} {
    variable state
    variable ReadChunk
    set sock $state($h,sock)
    if {[catch {read $sock $ReadChunk} data]} {
        Lose $h CONNECTION "connection lost: $data"
        return
    }
    # The first piece ends the line begun before; the last begins the next.
    # (Its size is counted as it grows: the length of a string that grows
    # by appends would be counted anew, all of it, each time.)
    set pieces [split $data \n]
    if {[llength $pieces] > 1} {
        lappend state($h,lines) [append state($h,partial) [lindex $pieces 0]] {*}[lrange $pieces 1 end-1]
        set state($h,partial) [lindex $pieces end]
        set state($h,partialSize) [string length $state($h,partial)]
    } else {
        append state($h,partial) $data
        incr state($h,partialSize) [string length $data]
    }
    set max $state($h,maxreply)
    while {[info exists state($h,sock)] && $state($h,next) < [llength $state($h,lines)]} {
        set line [lindex $state($h,lines) $state($h,next)]
        lset state($h,lines) $state($h,next) {}
        incr state($h,next)
        if {[string length $line] > $max} {
            Lose $h PROTOCOL "unreadable packet: it is longer than the limit of $max bytes; the connection is closed"
            return
        }
        if {[catch {Dispatch $h [packets::Read $line]} message options]} {
            if {[lindex [dict get $options -errorcode] 1] ne "PROTOCOL"} { return -options $options $message }
            Lose $h PROTOCOL "$message; the connection is closed: [string range $line 0 4095]"
            return
        }
    }
    if {![info exists state($h,sock)]} return
    if {$state($h,next) >= [llength $state($h,lines)]} {
        set state($h,lines) {}
        set state($h,next) 0
    }
    if {$state($h,partialSize) > $max} {
        Lose $h PROTOCOL "unreadable packet: it is longer than the limit of $max bytes; the connection is closed"
    } elseif {[eof $sock]} {
        Lose $h CONNECTION "the host closed the connection"
    }
    set state($h,wake) packet
}

# Closes a session's socket after a failure; the waiting calls raise it, and
# every later call on the handle raises {QORSOCKETAPI CONNECTION}.
proc ::qorsocketapi::client::Lose {h kind message} {
    variable state
    catch {::close $state($h,sock)}
    unset state($h,sock)
    set state($h,partial) ""
    set state($h,partialSize) 0
    set state($h,lines) {}
    set state($h,next) 0
    set state($h,lost) [list $kind $message]
    set state($h,wake) lost
}

proc ::qorsocketapi::client::Dispatch {h packet} {
    variable state
    set kind [dict get $packet kind]
    set id [dict get $packet id]
    if {$kind eq "rejected" && $id eq ""} { set id $state($h,lastSent) }
    if {$kind eq "session" || ![info exists state($h,req:$id)]} {
        return -code error -errorcode {QORSOCKETAPI PROTOCOL} "unreadable packet: <$kind> for no request of this connection"
    }
    set record $state($h,req:$id)
    if {[dict get $record done]} {
        return -code error -errorcode {QORSOCKETAPI PROTOCOL} \
            "unreadable packet: <$kind> for request \"$id\", which has had its answer"
    }
    switch -- $kind {
        output {
            if {[dict get $record abandoned]} return
            if {[dict get $record onoutput] eq ""} {
                Keep $h $id [dict get $packet text]
            } else {
                Callback [dict get $record onoutput] [dict get $packet stream] [dict get $packet text]
            }
        }
        progress {
            if {[dict get $record abandoned]} return
            Callback [dict get $record onprogress] [dict get $packet fraction] [dict get $packet text]
        }
        dropped { dict set state($h,req:$id) dropped [dict get $packet bytes] }
        accepted {
            dict set state($h,req:$id) run [dict get $packet run]
            dict set state($h,req:$id) accepted 1
        }
        default {
            if {[dict get $record abandoned]} {
                Forget $h $id
                return
            }
            dict set state($h,req:$id) packet $packet
            dict set state($h,req:$id) done 1
            if {$kind eq "rejected" && [dict get $packet reason] eq "toolong"} {
                # The host closes the connection after it.
                Lose $h CONNECTION "the host closed the connection: [dict get $packet text]"
            }
        }
    }
}

# Keeps output of request id for its result, as far as the connection's
# -maxoutput lets it; the bytes beyond are counted as discarded. The cut
# falls before a character's first byte, so what is kept is what was written.
proc ::qorsocketapi::client::Keep {h id text} {
    variable state
    set room [expr {$state($h,maxoutput) - [dict get $state($h,req:$id) kept]}]
    set bytes [encoding convertto utf-8 $text]
    set size [string length $bytes]
    if {$size > $room} {
        set cut [expr {max($room, 0)}]
        while {$cut > 0 && [binary scan $bytes @${cut}cu byte] && ($byte & 0xC0) == 0x80} { incr cut -1 }
        set text [encoding convertfrom utf-8 [string range $bytes 0 $cut-1]]
        dict incr state($h,req:$id) discarded [expr {$size - $cut}]
        set size $cut
    }
    append state($h,output:$id) $text
    dict incr state($h,req:$id) kept $size
}

# Calls a callback at the global level; its error is reported as a
# background error, and the reading goes on.
proc ::qorsocketapi::client::Callback {command args} {
    if {$command eq ""} return
    if {[catch {uplevel #0 [list {*}$command {*}$args]} message options]} {
        after 0 [list return -options $options $message]
    }
}

# The answer to request id (taken: the record is removed) as the dict of
# eval; a failed, cancelled or timed-out job, or a rejected request, raises.
proc ::qorsocketapi::client::Outcome {h id} {
    variable state
    set record $state($h,req:$id)
    set output $state($h,output:$id)
    Forget $h $id
    set packet [dict get $record packet]
    if {[dict get $packet kind] eq "rejected"} { Rejected $packet }
    set elements [dict get $packet elements]
    set state($h,elements) $elements
    set result [dict create value [dict get $packet value] output $output \
        elements [ElementDict $elements] status [dict get $packet status] run [dict get $packet run] \
        dropped [expr {[dict get $record dropped] + [dict get $record discarded]}]]
    if {[dict get $packet status] eq "ok"} { return $result }
    set error [dict get $packet error]
    set info [dict get $error info]
    if {$info eq ""} { set info [dict get $error message] }
    append info "\n    (remote job \"$id\", run [dict get $packet run], line [dict get $error line])"
    return -code error -level 2 -errorcode [dict get $error code] -errorinfo $info \
        -remoteline [dict get $error line] -details $result [dict get $error message]
}

# Reported elements {name type value} as the dict of run: name -> {type value}.
proc ::qorsocketapi::client::ElementDict {elements} {
    set result [dict create]
    foreach element $elements {
        lassign $element name type value
        dict set result $name [list $type $value]
    }
    return $result
}

# ---- version 1.0 under the calls of open ----

proc ::qorsocketapi::client::V1Limit {h options} {
    set timeout [dict get $options -timeout]
    if {$timeout ne ""} { return [Limit $h $timeout] }
    set deadline [dict get $options -deadline]
    if {$deadline ne ""} { return [expr {max(1, int(ceil($deadline * 1000)))}] }
    return [Timeout $h]
}

proc ::qorsocketapi::client::V1Job {h job} {
    variable state
    if {![info exists state($h,v1job)] || $state($h,v1job) ne $job} {
        Fail STATE "no job \"$job\" here: it was never submitted, or its result was taken"
    }
}

# The outcome of a version 1.0 run, as eval gives it: no value and no output
# (the version does not carry them), a failed script as {QORSOCKETAPI EVAL}.
proc ::qorsocketapi::client::V1Outcome {h job code reply options} {
    variable state
    set elements [expr {[info exists state($h,elements)] ? $state($h,elements) : {}}]
    set result [dict create value "" output "" elements [ElementDict $elements] \
        status [expr {$code ? "error" : "ok"}] run "" dropped 0]
    if {!$code} { return $result }
    if {[dict get $options -errorcode] ne {QORSOCKETAPI EVAL}} {
        return -code error -level 2 -errorcode [dict get $options -errorcode] $reply
    }
    return -code error -level 2 -errorcode {QORSOCKETAPI EVAL} -remoteline 0 -details $result $reply
}

# ---- session packets ----

# The session packets of a QorSocketApi host, read strictly: each line the
# host sends is one XML element, and only the elements, attributes and
# children that the protocol names are taken. Anything else is an unreadable
# packet ({QORSOCKETAPI PROTOCOL}), never guessed at.

namespace eval ::qorsocketapi::client::packets {
    # The attributes each packet must carry (a packet may carry no others,
    # except encoding on the elements that hold a text).
    variable Required [dict create \
        session {version client tcl features} \
        output {id stream} \
        dropped {id bytes} \
        progress {id fraction} \
        result {id run status} \
        job {id run state} \
        accepted {id run} \
        cancelling {id count} \
        rejected {id reason} \
        status {id state connections sessions queued served uptime}]
    variable Optional [dict create result {job} output {encoding} progress {encoding} rejected {encoding}]
    variable Entities [dict create amp & lt < gt > apos ' quot \"]
    variable Name {[A-Za-z_][A-Za-z0-9_.-]*}
    # A start tag, matched where it begins (\A at the -start index): its
    # name, its attributes and "/" when the element is empty. (A match that
    # succeeds costs its own length only; "(/?)" in its place would cost the
    # rest of the line each time.)
    variable StartTag "\\A<($Name)((?: +$Name=(?:'\[^'<\]*'|\"\[^\"<\]*\"))*)(/)?>"
    variable Attribute " +($Name)=(?:'(\[^'<\]*)'|\"(\[^\"<\]*)\")"
    # At most 16 attributes (no element of the protocol has more): checked
    # on a long text of attributes only, as its bound costs a match its time.
    variable FewAttributes "^(?: +$Name=(?:'\[^'<\]*'|\"\[^\"<\]*\")){0,16}\$"
    # Characters that no XML text holds, raw or as a reference (tab, line
    # feed and carriage return are XML's only control characters).
    variable Unfit {[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]}
    # How deep elements nest below a packet's own: a list entry in a result.
    variable MaxDepth 2
    # A count or number of the protocol: a natural number of at most 20
    # digits, as a host with 64-bit counts writes it.
    variable Natural {^(0|[1-9][0-9]{0,19})$}
}

proc ::qorsocketapi::client::packets::Bad {message} {
    return -code error -level 2 -errorcode {QORSOCKETAPI PROTOCOL} "unreadable packet: $message"
}

# The text between entities and references decoded, in one pass; a lone
# "&" is an error. (The reader of a line has taken "<" as the end of a text
# or an attribute value already.)
proc ::qorsocketapi::client::packets::Decode {raw} {
    variable Entities
    if {[string first & $raw] < 0} { return $raw }
    set text ""
    set from 0
    while {[set amp [string first & $raw $from]] >= 0} {
        append text [string range $raw $from $amp-1]
        set semi [string first \; $raw $amp]
        if {$semi < 0} { Bad "an \"&\" that starts no reference" }
        set name [string range $raw $amp+1 $semi-1]
        if {[dict exists $Entities $name]} {
            append text [dict get $Entities $name]
        } elseif {[regexp {^#(?:([0-9]{1,7})|x([0-9a-fA-F]{1,6}))$} $name -> digits hex]} {
            set code [expr {$hex ne "" ? "0x$hex" : [scan $digits %d]}]
            if {$code > 0x10FFFF || ($code < 32 && $code ni {9 10 13})} { Bad "a reference to no XML character: &$name;" }
            # Tcl 8.6 holds a character beyond U+FFFF as a surrogate pair,
            # as its UTF-8 decoder gives it.
            if {$code > 0xFFFF} {
                append text [format %c%c [expr {0xD800 + (($code - 0x10000) >> 10)}] \
                    [expr {0xDC00 + (($code - 0x10000) & 0x3FF)}]]
            } else {
                append text [format %c $code]
            }
        } else {
            Bad "an unknown entity &[string range $name 0 40];"
        }
        set from [expr {$semi + 1}]
    }
    return [append text [string range $raw $from end]]
}

# One line (the host's UTF-8 bytes, without its "\n") as a node
# {name attributes children text}: children is a list of nodes, text the
# decoded content. An element holds either elements or a text, not both.
# The line is read in one pass, from index to index: no part of it is copied
# more than once, whatever it holds. The elements open at depth d (0: the
# packet's own) are in tags(d), attributes(d), children(d) and texts(d).
proc ::qorsocketapi::client::packets::Parse {bytes} {
    variable Unfit
    variable StartTag
    variable MaxDepth
    set line [encoding convertfrom utf-8 $bytes]
    if {[regexp -indices $Unfit $line at]} {
        Bad [format "a character that XML cannot hold (U+%04X) at %d" [scan [string index $line [lindex $at 0]] %c] \
            [lindex $at 0]]
    }
    set pos 0
    set depth -1
    # The last start tag read by the pattern: its text, and {name attributes empty}.
    set lastText \n
    set lastTag {}
    while 1 {
        if {$depth >= 0} {
            set tag $tags($depth)
            set lt [string first < $line $pos]
            if {$lt < 0} { Bad "<$tag> has no end tag" }
            if {$lt > $pos} {
                if {[llength $children($depth)]} { Bad "<$tag> holds both elements and text" }
                set texts($depth) [string range $line $pos $lt-1]
                if {[string first & $texts($depth)] >= 0} { set texts($depth) [Decode $texts($depth)] }
                set pos $lt
            }
            if {[string index $line $pos+1] eq "/"} {
                set end "</$tag>"
                if {[string range $line $pos [expr {$pos + [string length $end] - 1}]] ne $end} {
                    Bad "<$tag> ends with another end tag"
                }
                incr pos [string length $end]
                set node [list $tag $attributes($depth) $children($depth) $texts($depth)]
                unset children($depth)
                if {[incr depth -1] < 0} break
                lappend children($depth) $node
                continue
            }
            if {$texts($depth) ne ""} { Bad "<$tag> holds both text and elements" }
        }
        if {$depth + 1 > $MaxDepth} { Bad "elements nested deeper than in any packet" }
        # The entries of a list repeat one start tag: the same text reads the same.
        if {[string range $line $pos [expr {$pos + [string length $lastText] - 1}]] eq $lastText} {
            lassign $lastTag tag found empty
            incr pos [string length $lastText]
        } else {
            if {![regexp -start $pos -indices $StartTag $line whole nameAt attributesAt emptyAt]} {
                Bad "no element, or one whose start tag is not closed properly, at [string range $line $pos $pos+40]"
            }
            set tag [string range $line {*}$nameAt]
            set found [AttributeDict [string range $line {*}$attributesAt] $tag]
            set empty [expr {[lindex $emptyAt 0] >= 0}]
            set lastText [string range $line $pos [lindex $whole 1]]
            set lastTag [list $tag $found $empty]
            set pos [expr {[lindex $whole 1] + 1}]
        }
        if {$empty} {
            set node [list $tag $found {} ""]
        } else {
            incr depth
            set tags($depth) $tag
            set attributes($depth) $found
            set children($depth) {}
            set texts($depth) ""
            continue
        }
        if {$depth < 0} break
        lappend children($depth) $node
    }
    if {$pos != [string length $line]} { Bad "bytes after the element: [string range $line $pos $pos+4095]" }
    return $node
}

# The attributes of a start tag (the text between its name and its end) as a dict.
proc ::qorsocketapi::client::packets::AttributeDict {text tag} {
    variable Attribute
    variable FewAttributes
    set attributes [dict create]
    if {$text eq ""} { return $attributes }
    if {[string length $text] > 1024 && ![regexp $FewAttributes $text]} {
        Bad "<$tag> has more attributes than any packet"
    }
    foreach {all key single double} [regexp -all -inline $Attribute $text] {
        if {[dict exists $attributes $key]} { Bad "attribute $key twice in <$tag>" }
        if {[string index $all end] ne "'"} { set single $double }
        dict set attributes $key [Decode $single]
    }
    return $attributes
}

# The text of a node, base64 decoded when its element says encoding='base64'.
proc ::qorsocketapi::client::packets::Text {node} {
    lassign $node tag attributes children text
    if {[llength $children]} { Bad "<$tag> holds elements where a text belongs" }
    if {![dict exists $attributes encoding]} { return $text }
    if {[dict get $attributes encoding] ne "base64"} { Bad "<$tag> has an unknown encoding" }
    if {[catch {binary decode base64 -strict $text} raw]} { Bad "<$tag> holds no base64" }
    return [encoding convertfrom utf-8 $raw]
}

proc ::qorsocketapi::client::packets::Attributes {node allowed} {
    lassign $node tag attributes
    dict for {key value} $attributes {
        if {$key ni $allowed} { Bad "<$tag> has an unknown attribute $key" }
    }
}

proc ::qorsocketapi::client::packets::Number {tag key value pattern} {
    if {![regexp $pattern $value]} { Bad "<$tag> has a bad $key '$value'" }
    return $value
}

# A packet line as a dict: kind (the element's name) and its attributes,
# and by kind: text (output, progress, rejected); elements, value and error
# (result; error is a dict of message code info line); running (status).
proc ::qorsocketapi::client::packets::Read {bytes} {
    variable Required
    variable Optional
    set node [Parse $bytes]
    lassign $node tag attributes children
    if {![dict exists $Required $tag]} { Bad "unknown packet <$tag>" }
    foreach key [dict get $Required $tag] {
        if {![dict exists $attributes $key]} { Bad "<$tag> lacks the attribute $key" }
    }
    set optional [expr {[dict exists $Optional $tag] ? [dict get $Optional $tag] : {}}]
    Attributes $node [concat [dict get $Required $tag] $optional]
    set packet [dict merge $attributes [dict create kind $tag]]
    dict unset packet encoding
    variable Natural
    set natural $Natural
    foreach key {run bytes count connections sessions queued served} {
        if {[dict exists $packet $key]} { Number $tag $key [dict get $packet $key] $natural }
    }
    switch -- $tag {
        output {
            if {[dict get $packet stream] ni {stdout stderr}} { Bad "<output> names an unknown stream" }
            dict set packet text [Text $node]
        }
        progress {
            Number $tag fraction [dict get $packet fraction] {^(0|1)(\.[0-9]+)?$|^\.[0-9]+$}
            dict set packet text [Text $node]
        }
        rejected { dict set packet text [Text $node] }
        result { set packet [dict merge $packet [Result $node]] }
        job {
            if {[dict get $packet state] ni {queued running}} { Bad "<job> has an unknown state" }
        }
        status {
            if {[dict get $packet state] ni {idle busy}} { Bad "<status> has an unknown state" }
            dict set packet running {}
            if {[llength $children] > 1} { Bad "<status> holds more than one element" }
            foreach child $children {
                lassign $child ctag cattributes
                if {$ctag ne "running"} { Bad "<status> holds <$ctag>" }
                Attributes $child {run peer client seconds encoding}
                foreach key {run peer client seconds} {
                    if {![dict exists $cattributes $key]} { Bad "<running> lacks the attribute $key" }
                }
                Number running run [dict get $cattributes run] $natural
                set running [dict merge $cattributes [dict create script [Text $child]]]
                dict unset running encoding
                dict set packet running $running
            }
        }
        default {
            if {[llength [lindex $node 2]] || [lindex $node 3] ne ""} { Bad "<$tag> holds content" }
        }
    }
    if {$tag ni {result status} && [llength $children]} { Bad "<$tag> holds elements" }
    return $packet
}

# The children of a result: the reported elements as {name type value}, then
# <value> when its status is ok, otherwise <error>.
proc ::qorsocketapi::client::packets::Result {node} {
    lassign $node tag attributes children text
    set status [dict get $attributes status]
    if {$status ni {ok error cancelled timeout}} { Bad "<result> has an unknown status '$status'" }
    if {$text ne ""} { Bad "<result> holds text" }
    set elements {}
    set index 0
    foreach child $children {
        if {[lindex $child 0] ne "element"} break
        lappend elements [ReportedElement $child]
        incr index
    }
    set rest [lrange $children $index end]
    set last [lindex $rest 0]
    if {[llength $rest] != 1} { Bad "<result> does not end with one <value> or <error>" }
    if {$status eq "ok"} {
        if {[lindex $last 0] ne "value"} { Bad "an ok <result> without its <value>" }
        Attributes $last {encoding}
        return [dict create elements $elements value [Text $last] error {}]
    }
    if {[lindex $last 0] ne "error"} { Bad "a $status <result> without its <error>" }
    Attributes $last {line}
    if {![dict exists [lindex $last 1] line]} { Bad "<error> lacks the attribute line" }
    variable Natural
    set error [dict create line [Number error line [dict get [lindex $last 1] line] $Natural] info ""]
    set names [lmap part [lindex $last 2] {lindex $part 0}]
    if {$names ni {{message code info} {message code}}} { Bad "<error> holds [join $names {, }]" }
    foreach part [lindex $last 2] {
        Attributes $part {encoding}
        dict set error [lindex $part 0] [Text $part]
    }
    return [dict create elements $elements value "" error $error]
}

proc ::qorsocketapi::client::packets::ReportedElement {node} {
    lassign $node tag attributes children
    Attributes $node {name valtype encoding}
    if {![dict exists $attributes name] || ![dict exists $attributes valtype]} {
        Bad "a reported <element> lacks its name or valtype"
    }
    set name [dict get $attributes name]
    switch -- [dict get $attributes valtype] {
        str { return [list $name str [Text $node]] }
        int {
            set digits [Text $node]
            if {![regexp {^-?(0|[1-9][0-9]*)$} $digits]} { Bad "an int <element> holds '$digits'" }
            return [list $name int $digits]
        }
        list {
            if {[dict exists $attributes encoding] || [lindex $node 3] ne ""} { Bad "a list <element> holds text" }
            set entries {}
            foreach entry $children {
                lassign $entry etag eattributes
                Attributes $entry {valtype encoding}
                if {$etag ne "element" || ![dict exists $eattributes valtype] ||
                        [dict get $eattributes valtype] ne "str"} {
                    Bad "a list entry that is no <element valtype='str'>"
                }
                lappend entries [Text $entry]
            }
            return [list $name list $entries]
        }
        default { Bad "an <element> of unknown valtype" }
    }
}

package provide qorsocketapi::client 1.0
