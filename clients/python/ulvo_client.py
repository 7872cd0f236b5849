"""Client for the QorSocketApi remote command interface of a Tcl host.

A host that serves QorSocketApi (``ulvo-host`` or any tool that embeds the
module) evaluates Tcl scripts sent over TCP and answers with the results that
the host's commands report.  This module speaks that protocol with the
standard library only (Python 3.8 or later)::

    from ulvo_client import Client

    with Client("127.0.0.1", 4444) as c:
        r = c.run("design_info")
        print(r["design"], r["cells"])       # values by name
        for e in r.elements:                 # ordered Element(name, type, value)
            print(e.name, e.type, e.value)
        if r.error is not None:              # the Tcl error text of a failed script
            print("failed:", r.error)

        c.submit("slow_sum 200000")          # non-blocking: the host acknowledges
        r = c.wait(30)                       # polls with Query until the result arrives

        # A host that offers sessions gives more (c.in_session tells):
        r = c.run("puts hello; expr {6 * 7}")
        print(r.value, r.output)             # "42", "hello\n"
        c.run("puts hi", on_output=lambda stream, text: print(stream, text))   # handed on, not kept
        job = c.submit("slow_sum 200000", deadline=60)   # jobs queue; job.cancel() stops one
        print(job.wait().status, c.status()["state"])

    results = run_on_hosts(["127.0.0.1:4444", "127.0.0.1:4445"], "cell_count")

The same module is a command-line client: ``python3 -m ulvo_client --help``.

What a caller may rely on:

* What a host sends costs bounded time and memory.  A reply or packet is
  read up to ``max_reply`` bytes and no further; a session's output is
  handed to ``on_output``, or kept up to ``max_output`` bytes and counted as
  dropped beyond; an integer has at most the digits of a 64-bit one; an
  error message quotes at most a few hundred bytes of what it could not read.
* Every read has a time-out.  The host sends no reply at all to a command
  while it is busy with another one, nor to a Query while it is idle; both
  surface as :class:`ClientTimeout`, never as a hang.
* Script text reaches the host intact: ``&``, ``<`` and ``>`` are escaped,
  carriage returns and characters beyond U+FFFF travel as character
  references, and the text is UTF-8.
* Version 1.0 replies are read by their fixed structure around the command
  text that was sent, not by an XML parser: the host inserts command texts,
  names and values without escaping.  A session's packets are one XML element
  a line, read with xml.etree.  A reply that cannot be read raises
  :class:`ProtocolError` carrying the raw bytes.
* ``Client(..., session=None)`` opens a session when the host offers one and
  speaks version 1.0 otherwise, on the same connection; ``session=False``
  always speaks version 1.0, ``session=True`` requires a session.
* Leaving a ``with`` block (or :meth:`Client.close`) with a command still
  submitted never leaves the host holding a result nobody collects: the
  command gets a moment to end, and is killed otherwise.
  :meth:`Client.collect` takes a result that another client left behind.
* The handshake is done by :meth:`Client.connect`.  The host keeps one
  registration for all its connections, so "already been set" answers mean
  that some client registered before; they are not errors.

A :class:`Client` is not safe for use from several threads at once.
"""

import argparse
import base64
import bisect
import concurrent.futures
import json
import os
import re
import select
import socket
import sys
import time
import xml.etree.ElementTree as ElementTree
from typing import (Callable, Dict, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Tuple,
                    Union)

__all__ = [
    "Client", "Result", "Element", "Job",
    "UlvoError", "UlvoConnectionError", "ClientTimeout", "ProtocolError",
    "RefusedError", "HandshakeError", "EvalError", "JobCancelled", "JobTimeout", "ClientStateError",
    "escape_command", "build_request", "parse_result_reply", "run_on_hosts", "main",
]

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 4444
PROTOCOL_VERSION = "v1.0"
# The largest reply a client takes unless told otherwise: 256 MiB.
DEFAULT_MAX_REPLY = 256 << 20
# The most output a session's Result keeps unless told otherwise: 64 MiB.
DEFAULT_MAX_OUTPUT = 64 << 20
# How much of an unreadable reply an error keeps in ``raw``.
_RAW_KEPT = 4096
# How much of a text that could not be read an error message quotes.
_QUOTED = 200
# The host writes integers within 64 bits: at most 19 digits and a sign.
_INT64_MIN, _INT64_MAX = -(1 << 63), (1 << 63) - 1
_INT64_DIGITS = 19
_INT64_TEXT = _INT64_DIGITS + 1

# ---------------------------------------------------------------------------
# Wire texts.  The host writes each "\n" of a reply as "\r\n".
# ---------------------------------------------------------------------------
_END_TAG = "</command>"
_RES_START = b"<result type='res' command='"
_ACK_START = b"<result type='ack' command='"
_ACK_END = b"'></result>\r\n"
_SUCCESS_END = b"'><element>Success!</element></result>"
_CLIENT_ID_MIDDLE = b"'> \t\t\t\t\t\t   <element name='pleq' valtype='str'>"
_CLIENT_ID_END = b"</element></result>"
_ERROR_MIDDLE = b"'> <errMsg>"
_ERROR_END = b"</errMsg> </result>\r\n"
_OPENING_END = b"'>\r\n"
_CLOSING = b"</result>\r\n"
_ELEMENT_START = b"<element name='"
_VALTYPE = b"' valtype='"
_ELEMENT_END = b"</element>\r\n"
_ENTRY_START = b"\t<element valtype='str'>"
_ERROR_LINE_START = b"<errMsg>"
_ERROR_LINE_TAIL = b"</errMsg>\r\n</result>\r\n"
_LIST_TYPE = b"list'>\r\n"
_BODY_STARTS = (_CLOSING, _ERROR_LINE_START, _ELEMENT_START)

# Handshake answers that mean "some client registered this host already".
VERSION_ALREADY_SET = "Protocol Version Number has already been set! It cannot be changed now."
ID_ALREADY_SET = "pleq ID has already been set! It cannot be changed now."

_QUERY = "Query"
_KILL = "Kill"
# The refusal after which the host closes the connection.
_TOO_LONG = "Request is too long"

# What a command that gets no answer usually means.
_BUSY_HINT = ("the host is busy with another command, or holds a non-blocking result that nobody "
              "collected (Client.collect() or python3 -m ulvo_client --collect takes it)")
_NOTHING_TO_COLLECT = ("nothing to collect: the host holds no non-blocking command (none was submitted, "
                       "or its result was taken or killed), or it is evaluating a blocking command")


# ---------------------------------------------------------------------------
# Errors
# ---------------------------------------------------------------------------
class UlvoError(Exception):
    """Base class of every error this module raises."""


class UlvoConnectionError(UlvoError, ConnectionError):
    """The connection could not be opened, or it was closed or broken.

    ``raw`` holds the first bytes (4 KiB at most) of a reply that was cut
    short, if any.
    """

    def __init__(self, message: str, raw: bytes = b""):
        super().__init__(message)
        self.raw = bytes(raw[:_RAW_KEPT])


class ClientTimeout(UlvoError, TimeoutError):
    """No reply arrived in time, or a wait() ran out of time.

    The host sends no reply to a command while it is busy and none to a Query
    while it is idle, so this is also how those cases show.  (Part of a reply
    that does not complete in time is a ProtocolError.)  When no reply came
    to a request, the client closes its connection, because a late reply
    would otherwise be taken for the answer to the next request; ``closed``
    tells whether that happened (it does not for wait()).
    """

    def __init__(self, message: str, raw: bytes = b"", closed: bool = False):
        super().__init__(message)
        self.raw = bytes(raw[:_RAW_KEPT])
        self.closed = closed


class ProtocolError(UlvoError):
    """The host sent bytes that are not a reply of the protocol.

    ``raw`` holds the bytes received for the request, the first 4 KiB at
    most; the message quotes at most a few hundred bytes of what could not
    be read.
    """

    def __init__(self, message: str, raw: bytes = b""):
        super().__init__(message)
        self.raw = bytes(raw[:_RAW_KEPT])


class RefusedError(UlvoError):
    """The host answered a request with an error reply instead of running it.

    This is the host's ``<errMsg>`` reply: a request that is too long or not a
    well-formed command element, or a refused handshake step.  ``message`` is
    the host's text, ``raw`` the whole reply.
    """

    def __init__(self, message: str, raw: bytes = b""):
        super().__init__(message)
        self.message = message
        self.raw = raw


class HandshakeError(RefusedError):
    """The host refused the handshake with an error other than "already set",
    or (``client_refused``) it does not let this client in at all."""

    def __init__(self, message: str, raw: bytes = b"", client_refused: bool = False):
        super().__init__(message, raw)
        self.client_refused = client_refused


class EvalError(UlvoError):
    """The script ran on the host and failed (or, in a session, was
    cancelled or ran out of time).

    Raised by ``run(..., check=True)``, ``wait(..., check=True)`` and
    :meth:`Result.check`; it is also the failed Result's ``error``.
    ``message`` (also ``str()``) is the Tcl error text, ``result`` the
    :class:`Result` (its elements are what was reported before the failure),
    ``status`` "error", "cancelled" or "timeout".  In a session ``code`` is
    the -errorcode list, ``info`` the -errorinfo stack and ``line`` the
    -errorline; a v1.0 host sends none of them (None).  An EvalError
    compares equal to its message text, so ``result.error == "text"`` reads
    as it did when the error was the text alone.
    """

    def __init__(self, result_or_message: Union["Result", str], code: Optional[str] = None,
                 info: Optional[str] = None, line: Optional[int] = None, status: str = "error"):
        result = result_or_message if isinstance(result_or_message, Result) else None
        if result is not None:
            known = result.error
            if isinstance(known, EvalError):
                message, code, info, line, status = known.message, known.code, known.info, known.line, known.status
            else:
                message = str(known)
        else:
            message = str(result_or_message)
        super().__init__(message)
        self.message = message
        self.code = code
        self.info = info
        self.line = line
        self.status = status
        self.result = result

    def __eq__(self, other: object) -> bool:
        if isinstance(other, str):
            return self.message == other
        if isinstance(other, EvalError):
            return ((self.message, self.code, self.info, self.line, self.status)
                    == (other.message, other.code, other.info, other.line, other.status))
        return NotImplemented

    def __ne__(self, other: object) -> bool:
        equal = self.__eq__(other)
        return equal if equal is NotImplemented else not equal

    def __hash__(self) -> int:
        return hash(self.message)

    def __repr__(self) -> str:
        return "%s(%r, code=%r, line=%r, status=%r)" % (type(self).__name__, self.message, self.code,
                                                        self.line, self.status)


class JobCancelled(EvalError):
    """The job was cancelled before it ended (status "cancelled")."""


class JobTimeout(EvalError):
    """The job ran longer than its deadline (status "timeout")."""


def _eval_error(message: str, code: Optional[str] = None, info: Optional[str] = None,
                line: Optional[int] = None, status: str = "error") -> EvalError:
    kind = {"cancelled": JobCancelled, "timeout": JobTimeout}.get(status, EvalError)
    return kind(message, code, info, line, status)


class ClientStateError(UlvoError, RuntimeError):
    """The call does not fit the client's state (not connected, a submitted
    command still pending, nothing submitted to poll for)."""


# ---------------------------------------------------------------------------
# Results
# ---------------------------------------------------------------------------
Value = Union[str, int, List[str]]


class Element(NamedTuple):
    """One reported result: ``type`` is "str", "int" or "list"; ``value`` is a
    str, an int or a list of str accordingly."""
    name: str
    type: str
    value: Value


class Result:
    """The reply to one evaluated script.

    ``command`` is the script text as the host echoed it, ``elements`` the
    reported results in the order of reporting, ``error`` an
    :class:`EvalError` when the script failed (None when it succeeded; it
    compares equal to the Tcl error text), ``raw`` the reply bytes.
    ``r[name]`` is the value of the first element of that name.

    From a session also: ``value`` (the script's Tcl result, None on
    failure), ``outputs`` ((stream, text) chunks in the order written),
    ``output`` (their texts joined), ``status`` ("ok", "error",
    "cancelled", "timeout"), ``run`` (the host's run number) and
    ``dropped`` (output bytes that ``outputs`` lacks: beyond the host's
    limit, or beyond the client's ``max_output``; ``client_dropped`` is
    the client's part of them).  Output handed to an ``on_output``
    callback is not kept: ``outputs`` is empty then, and nothing of it
    counts as dropped.  A v1.0 host sends none of these: value None, no
    output, run None.
    """

    __slots__ = ("command", "elements", "error", "raw", "value", "outputs", "status", "run", "dropped",
                 "client_dropped")

    def __init__(self, command: str, elements: List[Element], error: Union[None, str, EvalError] = None,
                 raw: bytes = b"", value: Optional[str] = None, outputs: Optional[List[Tuple[str, str]]] = None,
                 status: Optional[str] = None, run: Optional[int] = None, dropped: int = 0,
                 client_dropped: int = 0):
        self.command = command
        self.elements = elements
        self.raw = raw
        self.value = value
        self.outputs = outputs if outputs is not None else []
        self.run = run
        self.dropped = dropped
        self.client_dropped = client_dropped
        if error is not None and not isinstance(error, EvalError):
            error = _eval_error(error)
        if error is not None:
            error.result = self
        self.error: Optional[EvalError] = error
        self.status = status if status is not None else ("ok" if error is None else error.status)

    @property
    def ok(self) -> bool:
        """True when the script succeeded."""
        return self.error is None

    @property
    def output(self) -> str:
        """Everything the script wrote, both streams in the order written."""
        return "".join(text for _, text in self.outputs)

    def __getitem__(self, name: str) -> Value:
        for element in self.elements:
            if element.name == name:
                return element.value
        raise KeyError(name)

    def get(self, name: str, default=None):
        """The value of the first element called name, or default."""
        try:
            return self[name]
        except KeyError:
            return default

    def __contains__(self, name: object) -> bool:
        return any(element.name == name for element in self.elements)

    def names(self) -> List[str]:
        """The element names in reporting order (a name may repeat)."""
        return [element.name for element in self.elements]

    def check(self) -> "Result":
        """Returns self when the script succeeded; raises its EvalError
        (JobCancelled, JobTimeout for those) otherwise."""
        if self.error is not None:
            raise self.error
        return self

    def to_json(self) -> dict:
        """A plain dict for json.dumps: command, elements (name, type,
        value), error (the text); from a session also value, output, status
        and run.  The form that ulvo-client --json prints."""
        data = {
            "command": self.command,
            "elements": [{"name": e.name, "type": e.type, "value": e.value} for e in self.elements],
            "error": None if self.error is None else self.error.message,
        }
        if self.run is not None:
            data.update(value=self.value, output=self.output, status=self.status, run=self.run)
        return data

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Result):
            return NotImplemented
        return (self.command, self.elements, self.error) == (other.command, other.elements, other.error)

    def __repr__(self) -> str:
        error = None if self.error is None else self.error.message
        if self.run is None:
            return "Result(command=%r, elements=%r, error=%r)" % (self.command, self.elements, error)
        return "Result(command=%r, elements=%r, error=%r, value=%r, status=%r)" % (
            self.command, self.elements, error, self.value, self.status)


# ---------------------------------------------------------------------------
# Requests
# ---------------------------------------------------------------------------
def _xml_char_allowed(code: int) -> bool:
    return (code in (0x9, 0xA, 0xD) or 0x20 <= code <= 0xD7FF or 0xE000 <= code <= 0xFFFD
            or 0x10000 <= code <= 0x10FFFF)


def escape_command(text: str) -> str:
    """The command text as it goes between the request's tags.

    ``&``, ``<`` and ``>`` become entity references.  A carriage return
    becomes ``&#13;``, since the host's socket turns a raw one into a line
    feed.  A character beyond U+FFFF becomes a numeric reference, which the
    host decodes like the raw character; older hosts accept only the
    reference.  A character
    that no XML text can hold (a NUL, most control characters, U+FFFE)
    raises ValueError.
    """
    out = []
    for ch in text:
        code = ord(ch)
        if ch == "&":
            out.append("&amp;")
        elif ch == "<":
            out.append("&lt;")
        elif ch == ">":
            out.append("&gt;")
        elif ch == "\r":
            out.append("&#13;")
        elif not _xml_char_allowed(code):
            raise ValueError("a request cannot carry the character U+%04X" % code)
        elif code > 0xFFFF:
            out.append("&#x%X;" % code)
        else:
            out.append(ch)
    return "".join(out)


def build_request(text: str, kind: Optional[str] = None) -> bytes:
    """The request packet for text; kind is None, "noblock" or "handshake"."""
    start = "<command>" if kind is None else "<command type='%s'>" % kind
    return (start + escape_command(text) + _END_TAG).encode("utf-8")


def _echo(text: str) -> bytes:
    """The bytes by which the host echoes a command text (or any text it
    inserts): UTF-8, each line feed written as CR LF."""
    return text.replace("\n", "\r\n").encode("utf-8")


def _decode(raw: bytes, whole: bytes) -> str:
    """Text inserted by the host, back in the form in which it was reported."""
    try:
        return raw.decode("utf-8").replace("\r\n", "\n")
    except UnicodeDecodeError as exc:
        raise ProtocolError("reply text is not UTF-8: %s" % exc, whole)


# ---------------------------------------------------------------------------
# Reply parsing.  A reader looks at all bytes received so far for the one
# outstanding request and returns _MORE when the reply is not complete yet,
# a parsed value when it is, or raises ProtocolError when the bytes cannot
# become the reply expected.
# ---------------------------------------------------------------------------
class _More:
    pass


_MORE = _More()


def _could_become(data: bytes, prefix: bytes) -> bool:
    """True when data is a beginning of prefix or starts with it."""
    n = min(len(data), len(prefix))
    return data[:n] == prefix[:n]


def _short_of(data: bytes, whole: bytes) -> bool:
    """True when data is a proper beginning of whole: more bytes may make it."""
    return len(data) < len(whole) and whole.startswith(data)


def _error_reply(data: bytes, command_echo: bytes):
    """An error reply for command_echo: the message, _MORE, or None if data is
    not one."""
    head = _RES_START + command_echo + _ERROR_MIDDLE
    if not _could_become(data, head):
        return None
    if len(data) < len(head) + len(_ERROR_END) or not data.endswith(_ERROR_END):
        return _MORE
    return _decode(data[len(head):-len(_ERROR_END)], data)


def _occurrences(data: bytes, needle: bytes, start: int) -> Iterator[int]:
    pos = data.find(needle, start)
    while pos >= 0:
        yield pos
        pos = data.find(needle, pos + 1)


def _wire_int(text: Union[bytes, bytearray, str]) -> Optional[int]:
    """The integer that the host wrote as text, or None when text is not one.

    The host writes integers within 64 bits as -?(0|[1-9][0-9]*): nothing
    longer is read, so a host that sends endless digits costs no more than
    20 bytes' worth of conversion."""
    if len(text) > _INT64_TEXT:
        return None
    raw = text.encode("ascii", "replace") if isinstance(text, str) else bytes(text)
    digits = raw[1:] if raw.startswith(b"-") else raw
    if not digits.isdigit() or (digits.startswith(b"0") and digits != b"0"):
        return None
    value = int(digits)
    value = -value if raw.startswith(b"-") else value
    return value if _INT64_MIN <= value <= _INT64_MAX else None


def _quote(text: Union[bytes, bytearray, str]) -> str:
    """A text the client could not read, as an error message shows it: at
    most _QUOTED of its bytes or characters, and how long it was."""
    if len(text) <= _QUOTED:
        return repr(bytes(text) if isinstance(text, bytearray) else text)
    head = bytes(text[:_QUOTED]) if not isinstance(text, str) else text[:_QUOTED]
    return "%r... (%d %s in all)" % (head, len(text), "characters" if isinstance(text, str) else "bytes")


_LONG_INTEGER = re.compile(rb"' valtype='int'>-?[0-9]{%d}" % (_INT64_DIGITS + 1,))


def _unreadable_reason(data: Union[bytes, bytearray]) -> str:
    """What most likely made a reply unreadable, for its error message."""
    if _LONG_INTEGER.search(data) is not None:
        return ": an integer element holds more digits than a 64-bit integer has"
    return ""


class _BodyReader:
    """Reads a result body that must take the bytes from its start up to the
    last one.  Values are inserted unescaped, so a value ends at the first
    "</element>\r\n" after which the rest of the bytes still reads as a valid
    body to their end: the shortest value first, then the shortest next one,
    and so on; a name likewise ends at the first "' valtype='" after which
    the rest reads to the end.  Which terminators
    allow a whole reading is worked out once, from the last one back (each
    depends only on later ones), without recursion; the C++ and Tcl clients
    read the same way."""

    def __init__(self, data: bytes, start: int):
        self.data = data
        self.ends = list(_occurrences(data, _ELEMENT_END, start))
        self.types = list(_occurrences(data, _VALTYPE, start))
        count = len(self.ends)
        self.body_after = [False] * count
        self.list_after = [False] * count
        self.next_body = [count] * (count + 1)
        self.next_list = [count] * (count + 1)
        self.next_type = [len(self.types)] * (len(self.types) + 1)
        # From the last position back: terminators and value types in turn.
        k, t = count, len(self.types)
        while k > 0 or t > 0:
            if t == 0 or (k > 0 and self.ends[k - 1] > self.types[t - 1]):
                k -= 1
                pos = self.ends[k] + len(_ELEMENT_END)
                self.body_after[k] = self._body_from(pos)
                self.list_after[k] = self._list_from(pos)
                self.next_body[k] = k if self.body_after[k] else self.next_body[k + 1]
                self.next_list[k] = k if self.list_after[k] else self.next_list[k + 1]
            else:
                t -= 1
                reads = self._type_from(self.types[t] + len(_VALTYPE))
                self.next_type[t] = t if reads else self.next_type[t + 1]

    def _type_at(self, pos: int) -> Optional[int]:
        """Where the value type starts for the element line at pos: after the
        first "' valtype='" from which the rest reads to the end."""
        t = self.next_type[bisect.bisect_left(self.types, pos + len(_ELEMENT_START))]
        return self.types[t] + len(_VALTYPE) if t < len(self.types) else None

    def _body_from(self, pos: int) -> bool:
        data = self.data
        if data.startswith(_CLOSING, pos):
            return pos + len(_CLOSING) == len(data)
        if data.startswith(_ERROR_LINE_START, pos):
            return data.endswith(_ERROR_LINE_TAIL) and pos + len(_ERROR_LINE_START) <= len(data) - len(_ERROR_LINE_TAIL)
        if not data.startswith(_ELEMENT_START, pos):
            return False
        return self._type_at(pos) is not None

    def _type_from(self, at: int) -> bool:
        """Whether the bytes from at (after a "' valtype='") read as the rest
        of an element, then of a body."""
        data = self.data
        if data.startswith(b"str'>", at):
            return self.next_body[bisect.bisect_left(self.ends, at + 5)] < len(self.ends)
        if data.startswith(b"int'>", at):
            k = bisect.bisect_left(self.ends, at + 5)
            return (k < len(self.ends) and self.ends[k] - at - 5 <= _INT64_TEXT
                    and _wire_int(data[at + 5:self.ends[k]]) is not None and self.body_after[k])
        if data.startswith(_LIST_TYPE, at):
            return self._list_from(at + len(_LIST_TYPE))
        return False

    def _list_from(self, pos: int) -> bool:
        if self.data.startswith(_ELEMENT_END, pos):
            return self.body_after[bisect.bisect_left(self.ends, pos)]
        if not self.data.startswith(_ENTRY_START, pos):
            return False
        return self.next_list[bisect.bisect_left(self.ends, pos + len(_ENTRY_START))] < len(self.ends)

    def read(self, pos: int) -> Optional[Tuple[List[Element], Optional[str]]]:
        """(elements, error text) when the bytes from pos read as a whole body, else None."""
        if not self._body_from(pos):
            return None
        data, ends = self.data, self.ends
        elements: List[Element] = []
        while True:
            if data.startswith(_CLOSING, pos):
                return elements, None
            if data.startswith(_ERROR_LINE_START, pos):
                return elements, _decode(data[pos + len(_ERROR_LINE_START):len(data) - len(_ERROR_LINE_TAIL)], data)
            at = self._type_at(pos)
            assert at is not None
            name = _decode(data[pos + len(_ELEMENT_START):at - len(_VALTYPE)], data)
            if data.startswith(b"str'>", at):
                k = self.next_body[bisect.bisect_left(ends, at + 5)]
                elements.append(Element(name, "str", _decode(data[at + 5:ends[k]], data)))
            elif data.startswith(b"int'>", at):
                k = bisect.bisect_left(ends, at + 5)
                elements.append(Element(name, "int", _wire_int(data[at + 5:ends[k]])))
            else:
                pos = at + len(_LIST_TYPE)
                entries: List[str] = []
                while not data.startswith(_ELEMENT_END, pos):
                    start = pos + len(_ENTRY_START)
                    k = self.next_list[bisect.bisect_left(ends, start)]
                    entries.append(_decode(data[start:ends[k]], data))
                    pos = ends[k] + len(_ELEMENT_END)
                elements.append(Element(name, "list", entries))
                k = bisect.bisect_left(ends, pos)
            pos = ends[k] + len(_ELEMENT_END)


def parse_result_reply(data: bytes, command: str):
    """Reads a result reply to command from data, all bytes received so far.

    Returns a Result when data is exactly one complete reply, None when more
    bytes are needed, and raises ProtocolError when data cannot become a
    result reply for command.  A text the host inserted is decoded from UTF-8
    and has its CR LF turned back into LF.
    """
    opening = _RES_START + _echo(command) + _OPENING_END
    if not _could_become(data, opening):
        raise ProtocolError("unreadable reply: expected the result of %r" % command, data)
    body = data[len(opening):len(opening) + len(_ELEMENT_START)]
    if len(data) > len(opening) and not any(_could_become(body, start) for start in _BODY_STARTS):
        raise ProtocolError("unreadable reply: a result line is neither an element, the error line nor "
                            "the closing", data)
    # Every result reply ends so: below that, no reading is worth its cost.
    if len(data) < len(opening) or not data.endswith(_CLOSING):
        return None
    read = _BodyReader(data, len(opening)).read(len(opening))
    if read is None:
        return None
    return Result(command, read[0], read[1], data)


_BARE_LINE_FEED = re.compile(rb"(?<!\r)\n")


def _parse_any_result_reply(data: bytes):
    """Like parse_result_reply for a result whose command is not known (one
    that another connection submitted).  The command attribute is inserted
    unescaped, so each place where it could end is tried; the first that
    makes a whole reply wins.  One reading of the body serves every place,
    so a command with many of them costs no more than one."""
    if not _could_become(data, _RES_START):
        raise ProtocolError("expected a result reply", data)
    if not data.endswith(_CLOSING):
        return None
    start = len(_RES_START)
    # A command ends before its first byte that is not UTF-8, and before its
    # first line feed without a CR: the host writes each one as CR LF.
    try:
        data[start:].decode("utf-8")
        usable = len(data)
    except UnicodeDecodeError as exc:
        usable = start + exc.start
    bare = _BARE_LINE_FEED.search(data, start)
    if bare is not None:
        usable = min(usable, bare.start())
    reader = _BodyReader(data, start)
    for end in _occurrences(data, _OPENING_END, start):
        if end > usable:
            break
        read = reader.read(end + len(_OPENING_END))
        if read is not None:
            return Result(_decode(data[start:end], data), read[0], read[1], data)
    return None


# ---------------------------------------------------------------------------
# Sessions.  Every host packet is one XML element on one line ended by "\n",
# read with an XML parser; a text that XML cannot hold comes as base64.
# ---------------------------------------------------------------------------
_SESSION_START = b"<session "
# The longest deadline the host takes, in seconds (a year).
_MAX_DEADLINE = 31536000
_CANCELLED_TEXT = "The job was cancelled."
_CANCELLED_CODE = "QORSOCKETAPI CANCELLED"
# The v1.0 probe that kill() sends after Kill: an empty script, whose reply
# comes once the host takes commands again.
_PROBE_REPLY = _RES_START + _OPENING_END + _CLOSING

OutputCallback = Callable[[str, str], None]
ProgressCallback = Callable[[float, str], None]


def _session_request(kind: str, request_id: str, text: str = "", **attributes: str) -> bytes:
    """A session request: <command type='KIND' id='ID' ...>TEXT</command>."""
    extra = "".join(" %s='%s'" % (name, value) for name, value in attributes.items() if value is not None)
    return ("<command type='%s' id='%s'%s>%s%s" % (kind, request_id, extra, escape_command(text),
                                                   _END_TAG)).encode("utf-8")


def _deadline_text(deadline: Optional[float]) -> Optional[str]:
    """A deadline as the host reads it: a decimal number of seconds above 0
    and at most a year."""
    if deadline is None:
        return None
    seconds = float(deadline)
    text = ("%.6f" % seconds).rstrip("0").rstrip(".")
    if not 0 < seconds <= _MAX_DEADLINE or text in ("0", "-0"):
        raise ValueError("a deadline is a number of seconds above 0 and at most %d" % _MAX_DEADLINE)
    return text


# The most attributes a packet carries for each of its elements: the host's
# carry seven at most (a status packet), so the bound leaves room for more.
_ATTRIBUTES_PER_ELEMENT = 16


def _packet(line: bytes) -> ElementTree.Element:
    """One host packet, parsed.  A packet never holds markup declarations,
    so none is parsed (no entity definitions can expand).  Every quote in a
    packet delimits an attribute value (texts have theirs escaped), so a
    packet with more attributes than its elements can hold is refused before
    the parser spends its time and memory on it."""
    if b"<!" in line:
        raise ProtocolError("unreadable packet: it holds a markup declaration", line[:_RAW_KEPT])
    if line.count(b"'") + line.count(b'"') > 2 * _ATTRIBUTES_PER_ELEMENT * line.count(b"<"):
        raise ProtocolError("unreadable packet: more than %d attributes an element" % _ATTRIBUTES_PER_ELEMENT,
                            line)
    try:
        return ElementTree.fromstring(line)
    except ElementTree.ParseError as exc:
        raise ProtocolError("unreadable packet: %s" % exc, line[:_RAW_KEPT])


def _text(node: Optional[ElementTree.Element], whole: bytes = b"") -> str:
    """The text of a packet's element; base64 of UTF-8 when it says so."""
    if node is None:
        return ""
    text = node.text or ""
    if node.get("encoding") == "base64":
        try:
            return base64.b64decode(text, validate=True).decode("utf-8")
        except (ValueError, UnicodeDecodeError) as exc:
            raise ProtocolError("unreadable packet: bad base64 text: %s" % exc, whole[:_RAW_KEPT])
    return text


# The longest decimal fraction the host writes (a fraction, seconds).
_FLOAT_TEXT = 40


def _number(node: ElementTree.Element, name: str, kind: Callable = int, whole: bytes = b""):
    """An attribute that holds a number: a 64-bit integer, or (kind float)
    a decimal fraction of at most _FLOAT_TEXT characters."""
    text = node.get(name, "")
    number = _wire_int(text) if kind is int else None
    if kind is not int and len(text) <= _FLOAT_TEXT:
        try:
            number = kind(text)
        except ValueError:
            pass
    if number is None:
        raise ProtocolError("unreadable packet: attribute %s is not a number: %s" % (name, _quote(text)), whole)
    return number


def _session_result(node: ElementTree.Element, command: str, outputs: List[Tuple[str, str]], dropped: int,
                    client_dropped: int, raw: bytes) -> Result:
    """A Result from a session's result packet."""
    elements: List[Element] = []
    value: Optional[str] = None
    error: Optional[EvalError] = None
    status = node.get("status", "")
    for child in node:
        if child.tag == "element":
            name, kind = child.get("name", ""), child.get("valtype")
            if kind == "list":
                elements.append(Element(name, "list", [_text(entry, raw) for entry in child]))
            elif kind == "int":
                digits = _text(child, raw)
                number = _wire_int(digits)
                if number is None:
                    raise ProtocolError("unreadable packet: integer element %s is not a 64-bit integer"
                                        % _quote(digits), raw)
                elements.append(Element(name, "int", number))
            else:
                elements.append(Element(name, "str", _text(child, raw)))
        elif child.tag == "value":
            value = _text(child, raw)
        elif child.tag == "error":
            info = child.find("info")
            error = _eval_error(_text(child.find("message"), raw), _text(child.find("code"), raw),
                                None if info is None else _text(info, raw),
                                _number(child, "line", whole=raw) if child.get("line") else 0,
                                status if status in ("cancelled", "timeout") else "error")
    if status not in ("ok", "error", "cancelled", "timeout") or (status == "ok") != (error is None):
        raise ProtocolError("unreadable packet: a result with status %s" % _quote(status), raw)
    if status == "ok" and value is None:
        value = ""
    run = _number(node, "run", whole=raw) if node.get("run") else None
    return Result(command, elements, error, raw, value, outputs, status, run, dropped + client_dropped,
                  client_dropped)


def _status_dict(node: ElementTree.Element, raw: bytes) -> dict:
    running = node.find("running")
    status = {
        "state": node.get("state", ""),
        "connections": _number(node, "connections", whole=raw),
        "sessions": _number(node, "sessions", whole=raw),
        "queued": _number(node, "queued", whole=raw),
        "served": _number(node, "served", whole=raw),
        "uptime": _number(node, "uptime", float, raw),
        "running": None,
    }
    if running is not None:
        status["running"] = {
            "run": _number(running, "run", whole=raw), "peer": running.get("peer", ""),
            "client": running.get("client", ""), "seconds": _number(running, "seconds", float, raw),
            "script": _text(running, raw),
        }
    return status


class Job:
    """A script submitted with :meth:`Client.submit`.

    ``id`` is the request id, ``run`` the host's run number once it is known
    (None in v1.0), ``script`` the text.  ``done`` tells, without waiting,
    whether its result is in; ``wait()`` waits for it and ``cancel()`` stops
    it, each returning the job's :class:`Result`.  A job belongs to its
    client and is served by that client's calls: callbacks run in the thread
    that calls into the client.
    """

    def __init__(self, client: "Client", job_id: str, script: str, on_output: Optional[OutputCallback] = None,
                 on_progress: Optional[ProgressCallback] = None):
        self.id = job_id
        self.script = script
        self.run: Optional[int] = None
        self.on_output = on_output
        self.on_progress = on_progress
        # The output kept for the result (none when on_output takes it), and
        # the bytes dropped: beyond the host's limit, beyond the client's.
        self.outputs: List[Tuple[str, str]] = []
        self.dropped = 0
        self.client_dropped = 0
        self._kept = 0
        self._client = client
        self._result: Optional[Result] = None
        self._failure: Optional[UlvoError] = None
        # A job that run() gave up on: its late packets are dropped.
        self.abandoned = False

    @property
    def done(self) -> bool:
        """True once the job's result has arrived (reads what the host has
        sent so far; never waits)."""
        if self._result is None and self._failure is None:
            self._client._job_done_now(self)
        return self._result is not None or self._failure is not None

    def wait(self, timeout: Optional[float] = None, check: bool = False) -> Result:
        """Waits at most timeout seconds (default: the client's timeout) for
        the result and returns it; check=True raises its EvalError.  A
        ClientTimeout leaves the job running: wait() or cancel() again."""
        result = self._client._wait_job(self, timeout)
        return result.check() if check else result

    def cancel(self, timeout: Optional[float] = None) -> Result:
        """Stops the job (a queued one never starts) and returns its final
        result once the host has answered: status "cancelled", or what it
        was when it had ended already.  In v1.0 this sends Kill and returns
        once the host takes commands again."""
        return self._client._cancel_jobs([self], timeout)[0]

    def _finish(self, result: Result) -> None:
        self._result = result

    def _output(self, stream: str, text: str, max_output: Optional[int]) -> None:
        """Output that arrived for the job: handed to on_output, or kept for
        its result up to max_output bytes in all (None: no limit) and
        counted as dropped beyond.  A job given up keeps nothing."""
        if self.abandoned:
            return
        if self.on_output is not None:
            self.on_output(stream, text)
            return
        size = len(text) if text.isascii() else len(text.encode("utf-8"))
        room = size if max_output is None else max(0, min(size, max_output - self._kept))
        if room < size:
            # The part that fits, cut at a character boundary.
            text = text.encode("utf-8")[:room].decode("utf-8", "ignore")
            room = len(text.encode("utf-8"))
            self.client_dropped += size - room
        if text:
            self.outputs.append((stream, text))
            self._kept += room

    def __repr__(self) -> str:
        return "Job(id=%r, run=%r, script=%r, done=%r)" % (self.id, self.run, self.script,
                                                           self._result is not None)


# ---------------------------------------------------------------------------
# The client
# ---------------------------------------------------------------------------
def _default_id() -> str:
    return "ulvo-py-%d" % os.getpid()


class Client:
    """One connection to a QorSocketApi host.

    ``Client(host, port, client_id=None, timeout=10)`` connects and does the
    handshake at once (``connect=False`` defers that to :meth:`connect`).
    ``client_id`` defaults to "ulvo-py-<pid>"; it may not hold "<".
    ``timeout`` (seconds) bounds the connect and every wait for a reply.
    ``max_reply`` (bytes) bounds a reply or a session's packet: a longer
    one is a ProtocolError, and the connection is closed, since the rest of
    it would be read as the next reply; reading stops at the limit.
    ``max_output`` (bytes, None for no limit) bounds the output that a
    session's Result keeps when no ``on_output`` callback takes it; the
    rest is counted in ``Result.dropped``.
    ``session``: None opens a session when the host offers one and speaks
    v1.0 otherwise; False always speaks v1.0; True requires a session
    (HandshakeError from a host without).  ``in_session`` tells which.
    Use it as a context manager, or call :meth:`close`.
    """

    #: How long close() lets a submitted command still in progress end before it sends Kill.
    close_wait = 1.0

    def __init__(self, host: str = DEFAULT_HOST, port: int = DEFAULT_PORT,
                 client_id: Optional[str] = None, timeout: float = 10.0, connect: bool = True,
                 max_reply: int = DEFAULT_MAX_REPLY, session: Optional[bool] = None,
                 max_output: Optional[int] = DEFAULT_MAX_OUTPUT):
        self.host = host
        self.session = session
        self.max_reply = max_reply
        self.max_output = max_output
        self.port = port
        self.client_id = client_id if client_id is not None else _default_id()
        if not self.client_id or "<" in self.client_id:
            raise ValueError("a client identifier must be non-empty and hold no '<'")
        self.timeout = timeout
        self._sock: Optional[socket.socket] = None
        self._pending: Optional[str] = None
        self._v1_job: Optional[Job] = None
        self._init_session_state()
        if connect:
            self.connect()

    # -- connection ---------------------------------------------------------
    def connect(self) -> "Client":
        """Opens the connection and does the handshake: "version v1.0", then
        "pleq <id>".  A host that is registered already answers both with
        "already been set", which is accepted.  Raises UlvoConnectionError,
        ClientTimeout or HandshakeError."""
        if self._sock is not None:
            raise ClientStateError("already connected")
        try:
            self._sock = socket.create_connection((self.host, self.port), timeout=self.timeout)
        except socket.timeout:
            raise ClientTimeout("no connection to %s:%s within %gs" % (self.host, self.port, self.timeout))
        except OSError as exc:
            raise UlvoConnectionError("cannot connect to %s:%s: %s" % (self.host, self.port, exc))
        self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            if self.session is not False and self._open_session():
                return self
            self._handshake("version " + PROTOCOL_VERSION, VERSION_ALREADY_SET, first=self.session is False)
            self._handshake("pleq " + self.client_id, ID_ALREADY_SET)
        except BaseException:
            self._drop()
            raise
        return self

    def close(self) -> None:
        """Closes the connection.  A submitted command still in progress gets
        ``close_wait`` seconds to end (its result is then taken and dropped);
        after that it is killed.  Either way the host is not left holding a
        result that nobody collects, which would make it refuse every
        command.  Never raises for the host's sake.  A session's jobs end
        with its connection (the host cancels them; ``keep=True`` ones run on)."""
        if self._sock is not None and self._pending is not None:
            try:
                self.wait(self.close_wait)
            except ClientTimeout:
                try:
                    if self._sock is not None and self._pending is not None:
                        self.kill()
                except (UlvoError, OSError):
                    pass
            except (UlvoError, OSError):
                pass
        self._drop()

    def _drop(self) -> None:
        """Closes the socket, whatever is pending."""
        if self._sock is not None:
            try:
                self._sock.close()
            finally:
                self._sock = None
                self._pending = None
                self._v1_job = None
                self._init_session_state()

    @property
    def connected(self) -> bool:
        return self._sock is not None

    @property
    def pending(self) -> Optional[str]:
        """The script submitted and not yet collected, or None (in a session,
        the first of them)."""
        if self._in_session:
            return self._submitted[0].script if self._submitted else None
        return self._pending

    @property
    def in_session(self) -> bool:
        """True when the connection is a session, False for v1.0."""
        return self._in_session

    @property
    def host_tcl_version(self) -> Optional[str]:
        """The host's Tcl patch level, from a session's opening; None in v1.0."""
        return self._tcl

    def __enter__(self) -> "Client":
        if self._sock is None:
            self.connect()
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    # -- handshake ----------------------------------------------------------
    def _handshake(self, text: str, already_set: str, first: bool = False) -> None:
        """One handshake step.  A host that does not let this client in sends
        its refusal as soon as it accepts the connection, perhaps before the
        first request goes out: for that one, bytes already waiting are the
        answer, not a reply out of step."""
        echo = _echo(text)

        def read(data: bytes):
            success = _RES_START + echo + _SUCCESS_END
            if data == success:
                return None
            if _short_of(data, success):
                return _MORE
            message = _error_reply(data, echo)
            if message is None:
                # A host that does not let this client in answers its first
                # request with a refusal that names no command, then closes.
                refusal = _error_reply(data, b"")
                if refusal is None:
                    raise ProtocolError("unexpected answer to handshake %r" % text, data)
                if refusal is _MORE:
                    return _MORE
                raise HandshakeError(refusal, data, client_refused=True)
            return message

        message, raw = self._exchange(build_request(text, "handshake"), read, self.timeout, in_step=not first)
        if message is not None and message != already_set:
            raise HandshakeError(message, raw)

    def registered_id(self, timeout: Optional[float] = None) -> str:
        """The client identifier that the host has registered (this client's
        or that of whoever registered first).  The host answers this even
        while it evaluates a command.  A session asks over a v1.0
        connection of its own (which registers this client's identifier
        when nobody has)."""
        if self._in_session:
            with self._v1_side_client() as side:
                return side.registered_id(timeout)
        echo = _echo("pleq")
        head = _RES_START + echo + _CLIENT_ID_MIDDLE

        def read(data: bytes):
            if _could_become(data, head):
                if len(data) >= len(head) + len(_CLIENT_ID_END) and data.endswith(_CLIENT_ID_END):
                    return _decode(data[len(head):-len(_CLIENT_ID_END)], data)
                return _MORE
            message = _error_reply(data, echo)
            if message is None:
                raise ProtocolError("unexpected answer to pleq", data)
            if message is _MORE:
                return _MORE
            raise RefusedError(message, data)

        if self._sock is None:
            raise ClientStateError("not connected")
        value, _ = self._exchange(build_request("pleq", "handshake"), read, self._limit(timeout))
        return value

    # -- commands -----------------------------------------------------------
    def run(self, script: str, check: bool = False, timeout: Optional[float] = None,
            on_output: Optional[OutputCallback] = None, on_progress: Optional[ProgressCallback] = None,
            deadline: Optional[float] = None) -> Result:
        """Evaluates script on the host and waits for its result.

        Returns the Result; a script that failed has ``error`` set, and with
        check=True raises EvalError instead.  Raises ClientTimeout when no
        reply comes in time (in v1.0 also when the host is busy with another
        client's command: it does not answer then), RefusedError when the
        host refuses the request (too long, not well-formed).  The text
        "Query" is no script (ValueError); "Kill" is evaluated as one, since
        nothing is pending.

        In a session the script waits its turn behind the host's other jobs;
        ``on_output(stream, text)`` and ``on_progress(fraction, text)`` are
        called as its output and progress arrive, and ``deadline`` (seconds)
        makes the host stop it with status "timeout".  When timeout passes
        first, the job is cancelled and ClientTimeout raised; the connection
        stays open.  (In v1.0 the connection is closed then, and a deadline
        is a ClientStateError: the host has none.)"""
        if self._in_session:
            return self._session_run(script, check, timeout, on_output, on_progress, deadline)
        self._no_deadline(deadline)
        self._require_script(script)
        result, _ = self._exchange(build_request(script), self._result_reader(script),
                                   self._limit(timeout),
                                   "the script is still running, or " + _BUSY_HINT)
        return result.check() if check else result

    def submit(self, script: str, timeout: Optional[float] = None, *, on_output: Optional[OutputCallback] = None,
               on_progress: Optional[ProgressCallback] = None, deadline: Optional[float] = None,
               keep: bool = False) -> Job:
        """Starts script without waiting for it and returns its :class:`Job`.

        In a session the host accepts it at once and queues it behind the
        jobs before it; a connection may have many.  ``keep=True`` lets the
        job run on when the connection closes.  In v1.0 it is a non-blocking
        command: the host acknowledges it and runs nothing else until its
        result is collected, with poll(), wait() or the Job, or given up
        with kill()."""
        if self._in_session:
            return self._session_submit(script, timeout, on_output, on_progress, deadline, keep)
        self._no_deadline(deadline)
        if keep:
            raise ClientStateError("keep needs a session: this host speaks version 1.0 only")
        self._require_script(script)
        echo = _echo(script)

        def read(data: bytes):
            ack = _ACK_START + echo + _ACK_END
            if data == ack:
                return None
            if _short_of(data, ack):
                return _MORE
            return self._refusal(data, "the acknowledgement of %r" % script)

        self._exchange(build_request(script, "noblock"), read, self._limit(timeout), _BUSY_HINT)
        self._pending = script
        self._v1_job = Job(self, self._new_id("n"), script)
        return self._v1_job

    def poll(self, timeout: Optional[float] = None) -> Optional[Result]:
        """Asks once for the submitted command: None while it still runs, its
        Result once it has ended (the command is then collected).  In v1.0
        this is one Query, and a ClientTimeout means that the host is idle:
        the result went to another connection's Query, or the command was
        killed.  In a session it reads what has arrived and never waits."""
        if self._in_session:
            job = self._first_submitted()
            return self._take(job) if job.done else None
        script = self._require_pending()
        query_ack = _ACK_START + _echo(_QUERY) + _ACK_END
        result_reader = self._result_reader(script)

        def read(data: bytes):
            if data == query_ack:
                return None
            if _short_of(data, query_ack):
                return _MORE
            return result_reader(data)

        try:
            result, _ = self._exchange(build_request(_QUERY), read, self._limit(timeout),
                                       "the host holds no command in progress any more (another "
                                       "client took its result or sent Kill)")
        except ClientTimeout:
            self._pending = None
            self._v1_job = None
            raise
        if result is not None:
            self._pending = None
            if self._v1_job is not None:
                self._v1_job._finish(result)
                self._v1_job = None
        return result

    def wait(self, timeout: Optional[float] = None, check: bool = False) -> Result:
        """Waits until the submitted command's result arrives (in v1.0 by
        polling, with a short back-off between Queries) and returns it
        (check=True: raises EvalError for a failed script).  Raises
        ClientTimeout when timeout seconds (default: the client's timeout)
        pass first; the command then stays pending, so wait() or kill() may
        follow.  In a session this is the first job submitted and not yet
        taken."""
        if self._in_session:
            job = self._first_submitted()
            result = self._take(job, timeout)
            return result.check() if check else result
        limit = self._limit(timeout)
        deadline = time.monotonic() + limit
        pause = 0.005
        while True:
            # Each Query waits the client's own time for its reply: a time-out
            # there closes the connection, which a short wait must not cause.
            result = self.poll()
            if result is not None:
                return result.check() if check else result
            left = deadline - time.monotonic()
            if left <= 0:
                raise ClientTimeout("%r still running after %gs" % (self._pending, limit))
            time.sleep(min(pause, left))
            pause = min(pause * 2, 0.25)

    def collect(self, timeout: Optional[float] = None, check: bool = False) -> Result:
        """Takes the result of a non-blocking command that the host holds:
        this client's own (as wait() does) or one that another connection
        submitted and left behind.  Polls while it still runs, at most timeout
        seconds (default: the client's timeout).  Raises ClientTimeout when
        the host holds none: it answers no Query then.  Only v1.0 commands
        are left behind so; a session takes them over a v1.0 connection of
        its own."""
        if self._in_session:
            if self._submitted:
                return self.wait(timeout, check)
            with self._v1_side_client() as side:
                return side.collect(timeout, check)
        if self._pending is not None:
            return self.wait(timeout, check)
        if self._sock is None:
            raise ClientStateError("not connected")
        limit = self._limit(timeout)
        deadline = time.monotonic() + limit
        query_ack = _ACK_START + _echo(_QUERY) + _ACK_END
        pause = 0.005

        def read(data: bytes):
            if data == query_ack:
                return None
            if _short_of(data, query_ack):
                return _MORE
            try:
                result = _parse_any_result_reply(data)
            except ProtocolError:
                return self._refusal(data, "the result of a non-blocking command")
            return _MORE if result is None else result

        while True:
            result, _ = self._exchange(build_request(_QUERY), read, min(limit, self.timeout),
                                       _NOTHING_TO_COLLECT)
            if result is not None:
                return result.check() if check else result
            left = deadline - time.monotonic()
            if left <= 0:
                raise ClientTimeout("the host's non-blocking command is still running after %gs: "
                                    "collect() again later" % limit)
            time.sleep(min(pause, left))
            pause = min(pause * 2, 0.25)

    def kill(self, timeout: Optional[float] = None) -> None:
        """Gives up what this connection has submitted, and returns once the
        host takes commands again, so a command sent right after is served.

        In v1.0 it sends Kill (which the host does not answer; the script
        stops at its next command and its result is forgotten), then an
        empty script, whose answer comes once the stopped script has ended.
        In a session it cancels every job of the connection and waits for
        their results (see cancel())."""
        if self._in_session:
            self.cancel(None, timeout)
            return
        self._require_pending()
        job = self._v1_job
        self._pending = None
        self._v1_job = None
        self._kill_and_probe(timeout)
        if job is not None:
            job._finish(self._cancelled_result(job.script))

    def cancel(self, job: Optional[Job] = None, timeout: Optional[float] = None) -> List[Result]:
        """Cancels one job (a queued one never starts, a running one stops at
        its next command) or, with job None, every job of this connection,
        and returns their results once the host has answered for each."""
        if self._sock is None:
            raise ClientStateError("not connected")
        if job is not None:
            return self._cancel_jobs([job], timeout)
        if self._in_session:
            return self._cancel_jobs(None, timeout)
        return self._cancel_jobs([self._v1_job] if self._v1_job is not None else [], timeout)

    def status(self, timeout: Optional[float] = None) -> dict:
        """The host's state, answered at once also while a job runs: a dict
        with state ("idle" or "busy"), connections, sessions, queued, served
        (ints), uptime (seconds) and running (None, or a dict with run, peer,
        client, seconds and script, its first 80 characters).  Needs a
        session (ClientStateError in v1.0)."""
        if not self._in_session:
            raise ClientStateError("status needs a session: this connection speaks version 1.0")
        request_id = self._new_id("s")
        packet = self._control(_session_request("status", request_id), request_id, timeout)
        if packet[0].tag != "status":
            raise ProtocolError("expected a status packet", packet[1])
        return _status_dict(*packet)

    # -- sessions -----------------------------------------------------------
    def _init_session_state(self) -> None:
        self._in_session = False
        self._tcl: Optional[str] = None
        self.features: frozenset = frozenset()
        # Bytes read after the last whole packet; the first _scanned of them
        # hold no line end.
        self._buffer = bytearray()
        self._scanned = 0
        # What a pump that does not wait may still read (see _pump).
        self._at_once_left = 0
        # The jobs whose results have not arrived, by request id.
        self._jobs: Dict[str, Job] = {}
        # submit()'s jobs whose results poll()/wait() have not handed out, in order.
        self._submitted: List[Job] = []
        # The query, cancel and status requests not yet answered, by id:
        # True when the answer is waited for, False when it is dropped.
        self._asked: Dict[str, bool] = {}
        # Their answers, by request id.
        self._answers: Dict[str, Tuple[ElementTree.Element, bytes]] = {}
        self._count = 0

    def _new_id(self, prefix: str) -> str:
        self._count += 1
        return "%s%d" % (prefix, self._count)

    def _open_session(self) -> bool:
        """Asks for a session: True when the host opened one; False when it
        answered with the v1.0 error reply (it has none), and the v1.0
        handshake follows on the same connection."""
        text = "session " + self.client_id
        echo = _echo(text)

        def read(data: bytes):
            if _could_become(data, _SESSION_START):
                return data if data.endswith(b"\n") else _MORE
            message = _error_reply(data, echo)
            if message is None:
                refusal = _error_reply(data, b"")
                if refusal is None:
                    raise ProtocolError("unexpected answer to the session handshake", data)
                if refusal is _MORE:
                    return _MORE
                raise HandshakeError(refusal, data, client_refused=True)
            return message

        answer, raw = self._exchange(build_request(text, "handshake"), read, self.timeout, in_step=False)
        if isinstance(answer, str):
            if self.session:
                raise HandshakeError("the host offers no session: %s" % answer, raw)
            return False
        node = _packet(raw.rstrip(b"\n"))
        if node.tag != "session" or b"\n" in raw[:-1]:
            raise ProtocolError("unexpected answer to the session handshake", raw)
        self._in_session = True
        self._tcl = node.get("tcl")
        self.features = frozenset(node.get("features", "").split())
        return True

    @staticmethod
    def _no_deadline(deadline: Optional[float]) -> None:
        if deadline is not None:
            raise ClientStateError("deadlines need a session: this host speaks version 1.0 only")

    def _session_start(self, kind: str, script: str, on_output, on_progress, deadline, keep: bool = False) -> Job:
        if self._sock is None:
            raise ClientStateError("not connected")
        job = Job(self, self._new_id("j"), script, on_output, on_progress)
        packet = _session_request(kind, job.id, script, deadline=_deadline_text(deadline),
                                  keep="1" if keep else None)
        self._send(packet)
        self._jobs[job.id] = job
        return job

    def _session_run(self, script, check, timeout, on_output, on_progress, deadline) -> Result:
        job = self._session_start("eval", script, on_output, on_progress, deadline)
        try:
            result = self._wait_job(job, timeout)
        except ClientTimeout as exc:
            # Give the job up: the host cancels it, and its late packets are dropped.
            if self._sock is not None and job.id in self._jobs:
                job.abandoned = True
                cancel_id = self._new_id("x")
                self._asked[cancel_id] = False
                self._send(_session_request("cancel", cancel_id, job=job.id))
            raise ClientTimeout("no result within %gs: the job was cancelled" % self._limit(timeout),
                                exc.raw) from None
        return result.check() if check else result

    def _session_submit(self, script, timeout, on_output, on_progress, deadline, keep) -> Job:
        job = self._session_start("submit", script, on_output, on_progress, deadline, keep)
        self._submitted.append(job)
        # The host accepts a submit at once with its run number.
        self._pump(lambda: job.run is not None or job._result is not None or job._failure is not None,
                   self._limit(timeout), "no acceptance of %r" % script)
        if job._failure is not None:
            self._submitted.remove(job)
            raise job._failure
        return job

    def _first_submitted(self) -> Job:
        if self._sock is None:
            raise ClientStateError("not connected")
        if not self._submitted:
            raise ClientStateError("no command submitted")
        return self._submitted[0]

    def _take(self, job: Job, timeout: Optional[float] = None) -> Result:
        """The job's result, handed out: poll() and wait() see it no more."""
        result = self._wait_job(job, timeout)
        if job in self._submitted:
            self._submitted.remove(job)
        return result

    def _job_done_now(self, job: Job) -> None:
        """Reads the packets that have arrived, without waiting (v1.0: one Query)."""
        if job is self._v1_job:
            self.poll()
        elif self._in_session and job.id in self._jobs:
            self._pump(lambda: job._result is not None or job._failure is not None, 0.0, "")

    def _wait_job(self, job: Job, timeout: Optional[float]) -> Result:
        if job._result is None and job._failure is None:
            if job is self._v1_job:
                self.wait(timeout)
            elif self._in_session and job.id in self._jobs:
                self._pump(lambda: job._result is not None or job._failure is not None, self._limit(timeout),
                           "%r still running" % job.script)
            else:
                raise ClientStateError("the job %r is not this connection's any more" % job.id)
        if job._failure is not None:
            raise job._failure
        assert job._result is not None
        if job in self._submitted and job._result is not None and self._in_session:
            self._submitted.remove(job)
        return job._result

    def _cancel_jobs(self, jobs: Optional[List[Job]], timeout: Optional[float]) -> List[Result]:
        """Cancels jobs (None: every job of the session) and returns their
        results once the host has answered for each."""
        if not self._in_session:
            results = []
            for job in jobs or []:
                if job is self._v1_job:
                    self.kill(timeout)
                if job._result is None:
                    raise ClientStateError("the job %r is not this connection's any more" % job.id)
                results.append(job._result)
            return results
        targets = list(self._jobs.values()) if jobs is None else jobs
        waiting = [job for job in targets if job.id in self._jobs]
        if jobs is None or waiting:
            request_id = self._new_id("c")
            packet = _session_request("cancel", request_id, job="*" if jobs is None else waiting[0].id)
            node, raw = self._control(packet, request_id, timeout, allow_unknown=True)
            if node.tag not in ("cancelling", "rejected"):
                raise ProtocolError("expected the answer to cancel", raw)
            for job in waiting[1:]:
                self._cancel_jobs([job], timeout)
        self._pump(lambda: all(job.id not in self._jobs for job in waiting), self._limit(timeout),
                   "the cancelled jobs did not end")
        for job in targets:
            if job in self._submitted:
                self._submitted.remove(job)
        return [self._wait_job(job, timeout) for job in targets]

    def _control(self, packet: bytes, request_id: str, timeout: Optional[float],
                 allow_unknown: bool = False) -> Tuple[ElementTree.Element, bytes]:
        """Sends a query, cancel or status request and returns its answer
        packet.  A rejection raises RefusedError (for a cancel of a job that
        has ended already, "unknown" is an answer when allow_unknown)."""
        if self._sock is None:
            raise ClientStateError("not connected")
        self._asked[request_id] = True
        self._send(packet)
        try:
            self._pump(lambda: request_id in self._answers, self._limit(timeout), "no answer")
        except ClientTimeout:
            if request_id in self._asked:
                self._asked[request_id] = False  # the late answer is dropped
            raise
        node, raw = self._answers.pop(request_id)
        if node.tag == "rejected" and not (allow_unknown and node.get("reason") == "unknown"):
            raise RefusedError(_text(node, raw), raw)
        return node, raw

    def _pump(self, finished: Callable[[], bool], limit: float, silence: str) -> None:
        """Reads and handles packets until finished() holds; limit 0 reads
        only what has arrived, and returns when that is all.  Raises
        ClientTimeout (the connection stays open: every packet names its
        request) when limit seconds pass."""
        deadline = time.monotonic() + limit
        # Reading without waiting takes at most one packet's worth more, so
        # that a host that sends without end cannot hold it.
        self._at_once_left = self.max_reply + 65536
        while not finished():
            line = self._next_line(deadline, limit == 0)
            if line is None:
                if limit == 0:
                    return
                raise ClientTimeout("no reply within %gs%s" % (limit, ": " + silence if silence else ""))
            try:
                self._dispatch(_packet(line), line)
            except ProtocolError:
                self._drop()
                raise

    def _next_line(self, deadline: float, at_once: bool) -> Optional[bytes]:
        """The next packet's line, without its "\n"; None when none came in time."""
        while True:
            end = self._buffer.find(b"\n", self._scanned)
            if 0 <= end <= self.max_reply:
                line = bytes(self._buffer[:end])
                del self._buffer[:end + 1]
                self._scanned = 0
                return line
            # The bytes so far hold no line end: the next search starts after them.
            self._scanned = len(self._buffer)
            if end > self.max_reply or len(self._buffer) > self.max_reply:
                data = bytes(self._buffer[:_RAW_KEPT])
                self._drop()
                raise ProtocolError("unreadable packet: it is longer than the limit of %d bytes; the "
                                    "connection is closed" % self.max_reply, data)
            if self._sock is None:
                raise ClientStateError("not connected")
            left = 0.0 if at_once else deadline - time.monotonic()
            if left <= 0 and not at_once:
                return None
            try:
                if at_once:
                    ready, _, _ = select.select([self._sock], [], [], 0)
                    if not ready or self._at_once_left <= 0:
                        return None
                self._sock.settimeout(left if left > 0 else None)
                chunk = self._sock.recv(65536)
                self._at_once_left -= len(chunk)
            except socket.timeout:
                return None
            except OSError as exc:
                data = bytes(self._buffer[:_RAW_KEPT])
                self._drop()
                raise UlvoConnectionError("connection lost: %s" % exc, data)
            if not chunk:
                data = bytes(self._buffer[:_RAW_KEPT])
                self._drop()
                raise UlvoConnectionError("the host closed the connection", data)
            self._buffer += chunk

    def _dispatch(self, node: ElementTree.Element, raw: bytes) -> None:
        """Hands one packet to the job or request that its id names."""
        packet_id = node.get("id", "")
        job = self._jobs.get(packet_id)
        if node.tag == "rejected" and not packet_id:
            message = _text(node, raw)
            if node.get("reason") == "toolong":
                self._drop()
            raise RefusedError(message, raw)
        if job is None:
            if packet_id in self._asked and node.tag in ("job", "cancelling", "status", "rejected", "result"):
                if self._asked.pop(packet_id):
                    self._answers[packet_id] = (node, raw)
                return
            raise ProtocolError("unreadable packet: %s names no request of this connection" % _quote(packet_id),
                                raw)
        if node.tag == "output":
            job._output(node.get("stream", "stdout"), _text(node, raw), self.max_output)
        elif node.tag == "progress":
            fraction = _number(node, "fraction", float, raw)
            if job.on_progress is not None and not job.abandoned:
                job.on_progress(fraction, _text(node, raw))
        elif node.tag == "dropped":
            job.dropped += _number(node, "bytes", whole=raw)
        elif node.tag == "accepted":
            job.run = _number(node, "run", whole=raw)
        elif node.tag == "result":
            del self._jobs[packet_id]
            result = _session_result(node, job.script, job.outputs, job.dropped, job.client_dropped, raw)
            job.run = result.run
            job._finish(result)
        elif node.tag == "rejected":
            del self._jobs[packet_id]
            job._failure = RefusedError(_text(node, raw), raw)
            if node.get("reason") == "toolong":
                # The host closes the connection after this one.
                self._drop()
                raise job._failure
        else:
            raise ProtocolError("unreadable packet: unexpected %s for a job" % _quote(node.tag), raw)

    def _v1_side_client(self) -> "Client":
        """A v1.0 connection to the same host, for what only v1.0 can do."""
        return Client(self.host, self.port, self.client_id, self.timeout, max_reply=self.max_reply, session=False)

    def _kill_and_probe(self, timeout: Optional[float]) -> None:
        """Kill, then an empty script in the same write: its answer comes once
        the killed script has ended.  A Kill that found the host idle is an
        ordinary script, and its result comes first."""
        kill_opening = _RES_START + _echo(_KILL) + _OPENING_END

        def read(data: bytes):
            if data == _PROBE_REPLY:
                return None
            if _short_of(data, _PROBE_REPLY):
                return _MORE
            if _could_become(data, kill_opening):
                if data.endswith(_PROBE_REPLY) and \
                        parse_result_reply(data[:-len(_PROBE_REPLY)], _KILL) is not None:
                    return None
                return _MORE
            return self._refusal(data, "the answer to the empty script after Kill")

        self._exchange(build_request(_KILL) + build_request(""), read, self._limit(timeout),
                       "the killed script has not ended (a command implemented in C that does not return)")

    @staticmethod
    def _cancelled_result(script: str) -> Result:
        return Result(script, [], _eval_error(_CANCELLED_TEXT, _CANCELLED_CODE, None, 0, "cancelled"),
                      status="cancelled")

    # -- internals ----------------------------------------------------------
    def _limit(self, timeout: Optional[float]) -> float:
        return self.timeout if timeout is None else timeout

    def _require_script(self, script: str) -> None:
        if script == _QUERY:
            raise ValueError("'Query' is the polling command, never a script: use poll() or wait()")
        self._require_idle()

    def _require_idle(self) -> None:
        if self._sock is None:
            raise ClientStateError("not connected")
        if self._pending is not None:
            raise ClientStateError("%r is still pending: wait(), poll() or kill() first" % self._pending)

    def _require_pending(self) -> str:
        if self._sock is None:
            raise ClientStateError("not connected")
        if self._pending is None:
            raise ClientStateError("no command submitted")
        return self._pending

    def _result_reader(self, script: str) -> Callable[[bytes], object]:
        def read(data: bytes):
            try:
                result = parse_result_reply(data, script)
            except ProtocolError:
                return self._refusal(data, "the result of %r" % script)
            return _MORE if result is None else result
        return read

    @staticmethod
    def _refusal(data: bytes, expected: str):
        """An error reply with an empty command (the host could not read the
        request) raises RefusedError; anything else is a ProtocolError."""
        message = _error_reply(data, b"")
        if message is None:
            raise ProtocolError("expected %s" % expected, data)
        if message is _MORE:
            return _MORE
        raise RefusedError(message, data)

    def _send(self, packet: bytes) -> None:
        assert self._sock is not None
        try:
            self._sock.settimeout(self.timeout)
            self._sock.sendall(packet)
        except socket.timeout:
            self._drop()
            raise ClientTimeout("the host took no request within %gs" % self.timeout, closed=True)
        except OSError as exc:
            self._drop()
            raise UlvoConnectionError("connection lost while sending: %s" % exc)

    def _more_waiting(self) -> bool:
        """True when bytes (or the end of the stream) can be read at once."""
        assert self._sock is not None
        ready, _, _ = select.select([self._sock], [], [], 0)
        return bool(ready) and self._sock.recv(1, socket.MSG_PEEK) != b""

    def _check_in_step(self) -> None:
        """Bytes that came after the last reply are no reply to anything sent:
        the stream is out of step, and the connection is closed."""
        if self._sock is None or not self._more_waiting():
            return
        stray = self._sock.recv(_RAW_KEPT)
        self._drop()
        raise ProtocolError("unreadable reply: bytes arrived after the end of the last reply, so the replies "
                            "are out of step; the connection is closed", stray)

    def _exchange(self, packet: bytes, read: Callable[[bytes], object], limit: float,
                  silence: str = "", in_step: bool = True):
        """Sends packet, then reads until read() accepts the bytes.  Returns
        (value, raw reply).  Any failure but a refusal closes the connection:
        what the host sends next could not be told apart from a late reply.
        silence says what no reply at all usually means; without in_step,
        bytes already waiting are read as the reply."""
        if in_step:
            self._check_in_step()
        self._send(packet)
        received = bytearray()
        data = b""
        deadline = time.monotonic() + limit
        try:
            while True:
                left = deadline - time.monotonic()
                assert self._sock is not None
                try:
                    if left <= 0:
                        raise socket.timeout()
                    self._sock.settimeout(left)
                    chunk = self._sock.recv(65536)
                except socket.timeout:
                    if received:
                        # The host writes a reply in one piece: bytes that
                        # have not become a reply by now never will.
                        raise ProtocolError("unreadable reply: the bytes received formed no whole reply "
                                            "within %gs%s; the connection is closed"
                                            % (limit, _unreadable_reason(received)), received)
                    raise ClientTimeout("no reply within %gs%s" % (limit, ": " + silence if silence else ""),
                                        closed=True)
                except OSError as exc:
                    raise UlvoConnectionError("connection lost: %s" % exc, received)
                if not chunk:
                    raise UlvoConnectionError("the host closed the connection", received)
                received += chunk
                if len(received) > self.max_reply:
                    # Reading stops here: the rest of the reply is never taken in.
                    raise ProtocolError("unreadable reply: it is longer than the limit of %d bytes%s; the "
                                        "connection is closed" % (self.max_reply, _unreadable_reason(received)),
                                        received)
                # Every reply ends with "</result>" (and perhaps a line end):
                # a long reply is read only then, not once for every piece.
                if len(received) > 65536 and not received.endswith((b"</result>", _CLOSING)):
                    continue
                data = bytes(received)
                value = read(data)
                # Bytes that are here already belong to this reply (a value
                # may hold what looks like its end) or put the stream out of
                # step: read them before taking the reply.
                if value is not _MORE and not self._more_waiting():
                    return value, data
        except RefusedError as exc:
            # A request the host could not take; after a too-long one the
            # host closes the connection.
            if exc.message.startswith(_TOO_LONG):
                self._drop()
            raise
        except BaseException:
            self._drop()
            raise


# ---------------------------------------------------------------------------
# Many hosts
# ---------------------------------------------------------------------------
Address = Union[str, Tuple[str, int]]


def _address(address: Address, port: int) -> Tuple[str, int]:
    """(host, port) from "HOST", "HOST:PORT", "[ADDR]:PORT" or a tuple."""
    if not isinstance(address, str):
        return address[0], int(address[1])
    if address.startswith("["):
        host, _, rest = address[1:].partition("]")
        return host, int(rest[1:]) if rest.startswith(":") else port
    if address.count(":") == 1:
        host, _, number = address.partition(":")
        return host, int(number)
    return address, port


def _label(host: str, port: int) -> str:
    return "%s:%d" % ("[%s]" % host if ":" in host else host, port)


def run_on_hosts(addresses: Iterable[Address], script: str, port: int = DEFAULT_PORT,
                 client_id: Optional[str] = None, timeout: float = 10.0, noblock: bool = False,
                 max_workers: Optional[int] = None, on_output: Optional[OutputCallback] = None,
                 deadline: Optional[float] = None,
                 session: Optional[bool] = None) -> Dict[str, Union[Result, UlvoError]]:
    """Runs script on every host at once, one connection (and thread) each.

    ``addresses`` are "HOST:PORT" strings (a plain "HOST" takes ``port``;
    an IPv6 address goes in brackets) or (host, port) tuples.  Returns a dict
    from "HOST:PORT" to that host's Result, in the order of ``addresses``; a
    host that could not run the script maps to the UlvoError (or ValueError)
    that says why, so one unreachable host never hides the others.  With
    noblock, each script is submitted and waited for (at most ``timeout``).
    ``on_output``, ``deadline`` and ``session`` are those of
    :meth:`Client.run`; on_output is called from the hosts' threads, so it
    must be safe to call from several at once.
    """
    targets = [_address(address, port) for address in addresses]

    def run_one(target: Tuple[str, int]) -> Union[Result, UlvoError]:
        try:
            with Client(target[0], target[1], client_id, timeout, session=session) as client:
                if noblock:
                    return client.submit(script, on_output=on_output, deadline=deadline).wait(timeout)
                return client.run(script, on_output=on_output, deadline=deadline)
        except (UlvoError, ValueError) as exc:
            return exc  # type: ignore[return-value]

    results: Dict[str, Union[Result, UlvoError]] = {}
    if not targets:
        return results
    with concurrent.futures.ThreadPoolExecutor(max_workers or min(len(targets), 64)) as pool:
        outcomes = list(pool.map(run_one, targets))
    for target, outcome in zip(targets, outcomes):
        results[_label(*target)] = outcome
    return results


# ---------------------------------------------------------------------------
# Command line
# ---------------------------------------------------------------------------
EXIT_OK, EXIT_SCRIPT_FAILED, EXIT_FAILURE, EXIT_INTERRUPTED = 0, 1, 2, 130


def format_result(result: Result) -> str:
    """The readable form: "name (type) = value" per element, a list as
    "name (list) =" with one entry a line, indented by two spaces.  From a
    session, a script that reported no elements shows its value instead, on
    a line of its own, when it is not empty (a script that reports results
    usually ends with the last one, whose value would only repeat it)."""
    lines = []
    for element in result.elements:
        if element.type == "list":
            lines.append("%s (list) =" % element.name)
            lines.extend("  " + entry for entry in element.value)  # type: ignore[union-attr]
        else:
            lines.append("%s (%s) = %s" % (element.name, element.type, element.value))
    if result.value and not result.elements:
        lines.append(result.value)
    return "".join(line + "\n" for line in lines)


def format_json(result: Result) -> str:
    """One line of JSON: {"command", "elements": [{"name", "type", "value"}], "error"}."""
    return json.dumps(result.to_json(), ensure_ascii=False, separators=(",", ":")) + "\n"


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python3 -m ulvo_client" if os.path.basename(sys.argv[0]) != "ulvo-client-py" else "ulvo-client-py",
        description="Runs each SCRIPT in a QorSocketApi host and prints its results.",
        epilog="Exit status: 0 success, 1 a script failed on the host, 2 connection or "
               "protocol failure, 130 interrupted.")
    parser.add_argument("--host", default=DEFAULT_HOST, help="host to connect to (default %(default)s)")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help="port to connect to (default %(default)s)")
    parser.add_argument("--id", dest="client_id", default=None,
                        help="client identifier to register (default ulvo-py-<pid>)")
    parser.add_argument("--noblock", action="store_true",
                        help="run scripts non-blocking and poll for the result; Ctrl-C kills")
    parser.add_argument("--timeout", type=float, default=10.0,
                        help="longest wait for connecting and for each result, in seconds (default %(default)s)")
    parser.add_argument("--collect", action="store_true",
                        help="take the result of a non-blocking command that a client left behind")
    parser.add_argument("--json", action="store_true", help="print one JSON object per script")
    parser.add_argument("--no-session", action="store_true",
                        help="speak protocol version 1.0 even when the host offers sessions")
    parser.add_argument("scripts", nargs="*", metavar="SCRIPT", help="Tcl script to evaluate")
    return parser


def _print_output(stream: str, text: str) -> None:
    """A session's output as it arrives, on the stream it was written to."""
    target = sys.stderr if stream == "stderr" else sys.stdout
    target.write(text)
    target.flush()


def _run_noblock(client: Client, script: str, timeout: float, on_output=None) -> Result:
    client.submit(script, on_output=on_output)
    try:
        return client.wait(timeout)
    except ClientTimeout:
        if client.connected and client.pending is not None:
            try:
                client.kill()
            except ClientTimeout:
                pass  # the script has not unwound yet; the host serves what follows once it has
            raise ClientTimeout("no result within %gs; sent Kill, so the host forgets the result "
                                "(the script itself stops at its next command)" % timeout)
        raise


def main(argv: Optional[List[str]] = None) -> int:
    """The command line; returns the exit status.  Every script is run in
    order; the status is the worst outcome, and a lost connection ends the
    run."""
    parser = _parser()
    args = parser.parse_args(argv)
    if args.collect == bool(args.scripts):
        parser.error("give SCRIPTs, or --collect alone")
    try:
        client = Client(args.host, args.port, args.client_id, args.timeout,
                        session=False if args.no_session else None)
    except (UlvoError, ValueError) as exc:
        print("ulvo_client: %s" % describe_error(exc), file=sys.stderr)
        return EXIT_FAILURE
    status = EXIT_OK
    # Output streams as it comes, but not into the JSON lines.
    on_output = None if args.json else _print_output
    with client:
        for script in args.scripts or [None]:
            try:
                if script is None:
                    result = client.collect(args.timeout)
                elif args.noblock:
                    result = _run_noblock(client, script, args.timeout, on_output)
                else:
                    result = client.run(script, on_output=on_output)
            except KeyboardInterrupt:
                _kill_after_interrupt(client, args)
                print("ulvo_client: interrupted: sent Kill, so the host forgets the result", file=sys.stderr)
                return EXIT_INTERRUPTED
            except (UlvoError, ValueError) as exc:
                print("ulvo_client: %s" % describe_error(exc), file=sys.stderr)
                if not client.connected:
                    return EXIT_FAILURE
                status = max(status, EXIT_FAILURE)
                continue
            sys.stdout.write(format_json(result) if args.json else format_result(result))
            sys.stdout.flush()
            if result.error is not None:
                if not args.json:
                    print("error: %s" % result.error, file=sys.stderr)
                status = max(status, EXIT_SCRIPT_FAILED)
    return status


def _kill_after_interrupt(client: Client, args: argparse.Namespace) -> None:
    """Gives up the command that was being waited for.  An interrupt in the
    middle of a Query closes the connection (its reply may still come), so
    Kill then goes over a fresh one: the host's busy state is shared by all
    connections."""
    try:
        if client.connected and client.in_session:
            client.kill()
            return
        if client.connected and client.pending is not None:
            client.kill()
            return
        if not args.noblock:
            return
        with Client(args.host, args.port, args.client_id, args.timeout) as fresh:
            fresh._send(build_request(_KILL))
    except UlvoError:
        pass


def describe_error(exc: Exception) -> str:
    """One line for a failure, with the raw bytes of an unreadable reply."""
    if isinstance(exc, HandshakeError) and exc.client_refused:
        return "the host refused this client: %s" % exc.message
    if isinstance(exc, RefusedError):
        return "the host refused the request: %s" % exc.message
    if isinstance(exc, ProtocolError):
        return "%s; received %s" % (exc, _quote(exc.raw))
    if isinstance(exc, ClientTimeout) and exc.closed:
        return "%s (a host busy with another command does not answer)" % exc
    return str(exc)


def main_exit() -> None:
    """The console script's entry point: main(), then exit with its status."""
    sys.exit(main())


if __name__ == "__main__":
    main_exit()
