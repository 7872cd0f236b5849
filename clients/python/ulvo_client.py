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

    results = run_on_hosts(["127.0.0.1:4444", "127.0.0.1:4445"], "cell_count")

The same module is a command-line client: ``python3 -m ulvo_client --help``.

What a caller may rely on:

* Every read has a time-out.  The host sends no reply at all to a command
  while it is busy with another one, nor to a Query while it is idle; both
  surface as :class:`ClientTimeout`, never as a hang.
* Script text reaches the host intact: ``&``, ``<`` and ``>`` are escaped,
  carriage returns and characters beyond U+FFFF travel as character
  references, and the text is UTF-8.
* Replies are read by their fixed structure around the command text that was
  sent, not by an XML parser: the host inserts command texts, names and values
  without escaping.  A reply that cannot be read raises :class:`ProtocolError`
  carrying the raw bytes.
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
import bisect
import concurrent.futures
import json
import os
import select
import socket
import sys
import time
from typing import (Callable, Dict, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Tuple,
                    Union)

__all__ = [
    "Client", "Result", "Element",
    "UlvoError", "UlvoConnectionError", "ClientTimeout", "ProtocolError",
    "RefusedError", "HandshakeError", "EvalError", "ClientStateError",
    "escape_command", "build_request", "parse_result_reply", "run_on_hosts", "main",
]

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 4444
PROTOCOL_VERSION = "v1.0"
# The largest reply a client takes unless told otherwise: 256 MiB.
DEFAULT_MAX_REPLY = 256 << 20
# How much of an unreadable reply an error keeps in ``raw``.
_RAW_KEPT = 4096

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

    ``raw`` holds the bytes of a reply that was cut short, if any.
    """

    def __init__(self, message: str, raw: bytes = b""):
        super().__init__(message)
        self.raw = raw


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
        self.raw = raw
        self.closed = closed


class ProtocolError(UlvoError):
    """The host sent bytes that are not a reply of the protocol.

    ``raw`` holds every byte received for the request.
    """

    def __init__(self, message: str, raw: bytes = b""):
        super().__init__(message)
        self.raw = raw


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
    """The script ran on the host and failed.

    Raised by ``run(..., check=True)``, ``wait(..., check=True)`` and
    :meth:`Result.check`.  ``result`` is the :class:`Result` (its ``error`` is
    the Tcl error text, its elements what was reported before the failure).
    """

    def __init__(self, result: "Result"):
        super().__init__(result.error)
        self.result = result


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
    reported results in the order of reporting, ``error`` the Tcl error text
    when the script failed (None when it succeeded), ``raw`` the reply bytes.
    ``r[name]`` is the value of the first element of that name.
    """

    __slots__ = ("command", "elements", "error", "raw")

    def __init__(self, command: str, elements: List[Element], error: Optional[str] = None,
                 raw: bytes = b""):
        self.command = command
        self.elements = elements
        self.error = error
        self.raw = raw

    @property
    def ok(self) -> bool:
        """True when the script succeeded."""
        return self.error is None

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
        """Returns self when the script succeeded; raises EvalError otherwise."""
        if self.error is not None:
            raise EvalError(self)
        return self

    def to_json(self) -> dict:
        """A plain dict for json.dumps: command, elements (name, type,
        value), error; the form that ulvo-client --json prints."""
        return {
            "command": self.command,
            "elements": [{"name": e.name, "type": e.type, "value": e.value} for e in self.elements],
            "error": self.error,
        }

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Result):
            return NotImplemented
        return (self.command, self.elements, self.error) == (other.command, other.elements, other.error)

    def __repr__(self) -> str:
        return "Result(command=%r, elements=%r, error=%r)" % (self.command, self.elements, self.error)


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


def _is_decimal(value: bytes) -> bool:
    """How the host writes an integer: -?(0|[1-9][0-9]*)."""
    digits = value[1:] if value.startswith(b"-") else value
    return digits.isdigit() and (digits == b"0" or not digits.startswith(b"0"))


# Below this many digits, int() converts at once under any limit that
# sys.set_int_max_str_digits allows (640 at the least); above it Python may
# refuse, and changing that limit would change it for
# the whole process, so longer numbers are converted in pieces.
_INT_CHUNK = 600


def _decimal_to_int(digits: str) -> int:
    """The integer that a decimal text of any length stands for, without
    touching the interpreter's int-string conversion limit."""
    negative = digits.startswith("-")
    body = digits[1:] if negative else digits
    if len(body) <= _INT_CHUNK:
        value = int(body)
    else:
        # Split in halves: each half converts alone, joined by a power of ten.
        def convert(text: str) -> int:
            if len(text) <= _INT_CHUNK:
                return int(text)
            half = len(text) // 2
            return convert(text[:-half]) * 10 ** half + convert(text[-half:])
        value = convert(body)
    return -value if negative else value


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
            return k < len(self.ends) and _is_decimal(data[at + 5:self.ends[k]]) and self.body_after[k]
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
                elements.append(Element(name, "int", _decimal_to_int(data[at + 5:ends[k]].decode("ascii"))))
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


def _parse_any_result_reply(data: bytes):
    """Like parse_result_reply for a result whose command is not known (one
    that another connection submitted).  The command attribute is inserted
    unescaped, so each place where it could end is tried; the first that
    makes a whole reply wins."""
    if not _could_become(data, _RES_START):
        raise ProtocolError("expected a result reply", data)
    if not data.endswith(_CLOSING):
        return None
    for end in _occurrences(data, _OPENING_END, len(_RES_START)):
        try:
            command = data[len(_RES_START):end].decode("utf-8").replace("\r\n", "\n")
        except UnicodeDecodeError:
            continue
        try:
            result = parse_result_reply(data, command)
        except ProtocolError:
            continue
        if result is not None:
            return result
    return None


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
    ``max_reply`` (bytes) bounds a reply: a longer one is a ProtocolError,
    and the connection is closed, since the rest of it would be read as the
    next reply.
    Use it as a context manager, or call :meth:`close`.
    """

    #: How long close() lets a submitted command still in progress end before it sends Kill.
    close_wait = 1.0

    def __init__(self, host: str = DEFAULT_HOST, port: int = DEFAULT_PORT,
                 client_id: Optional[str] = None, timeout: float = 10.0, connect: bool = True,
                 max_reply: int = DEFAULT_MAX_REPLY):
        self.host = host
        self.max_reply = max_reply
        self.port = port
        self.client_id = client_id if client_id is not None else _default_id()
        if not self.client_id or "<" in self.client_id:
            raise ValueError("a client identifier must be non-empty and hold no '<'")
        self.timeout = timeout
        self._sock: Optional[socket.socket] = None
        self._pending: Optional[str] = None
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
            self._handshake("version " + PROTOCOL_VERSION, VERSION_ALREADY_SET, first=True)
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
        command.  Never raises for the host's sake."""
        if self._sock is not None and self._pending is not None:
            try:
                self.wait(self.close_wait)
            except ClientTimeout:
                if self._sock is not None and self._pending is not None:
                    self.kill()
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

    @property
    def connected(self) -> bool:
        return self._sock is not None

    @property
    def pending(self) -> Optional[str]:
        """The script submitted and not yet collected, or None."""
        return self._pending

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
        while it evaluates a command."""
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
    def run(self, script: str, check: bool = False, timeout: Optional[float] = None) -> Result:
        """Evaluates script on the host and waits for its result.

        Returns the Result; a script that failed has ``error`` set, and with
        check=True raises EvalError instead.  Raises ClientTimeout when no
        reply comes in time (also when the host is busy with another client's
        command: it does not answer then), RefusedError when the host refuses
        the request (too long, not well-formed).  The text "Query" is no
        script (ValueError); "Kill" is evaluated as one, since nothing is
        pending."""
        self._require_script(script)
        result, _ = self._exchange(build_request(script), self._result_reader(script),
                                   self._limit(timeout),
                                   "the script is still running, or " + _BUSY_HINT)
        return result.check() if check else result

    def submit(self, script: str, timeout: Optional[float] = None) -> None:
        """Starts script as a non-blocking command and reads the host's
        acknowledgement.  Collect the result with poll() or wait(), or give
        it up with kill()."""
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

    def poll(self, timeout: Optional[float] = None) -> Optional[Result]:
        """Sends one Query for the submitted command: None while it still
        runs, its Result once it has ended (the command is then collected).
        A ClientTimeout here means that the host is idle: the result went to
        another connection's Query, or the command was killed."""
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
            raise
        if result is not None:
            self._pending = None
        return result

    def wait(self, timeout: Optional[float] = None, check: bool = False) -> Result:
        """Polls until the submitted command's result arrives, with a short
        back-off between Queries, and returns it (check=True: raises
        EvalError for a failed script).  Raises ClientTimeout when timeout
        seconds (default: the client's timeout) pass first; the command then
        stays pending, so wait() or kill() may follow."""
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
        the host holds none: it answers no Query then."""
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

    def kill(self) -> None:
        """Gives up the submitted command: sends Kill, which the host does not
        answer.  The host stops waiting for the command (the script itself
        runs to its end) and accepts new commands once it has ended."""
        self._require_pending()
        self._send(build_request(_KILL))
        self._pending = None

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
                if len(received) > self.max_reply:
                    raise ProtocolError("unreadable reply: it is longer than the limit of %d bytes; the "
                                        "connection is closed" % self.max_reply, bytes(received[:_RAW_KEPT]))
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
                                            "within %gs; the connection is closed" % limit,
                                            bytes(received[:_RAW_KEPT]))
                    raise ClientTimeout("no reply within %gs%s" % (limit, ": " + silence if silence else ""),
                                        closed=True)
                except OSError as exc:
                    raise UlvoConnectionError("connection lost: %s" % exc, bytes(received))
                if not chunk:
                    raise UlvoConnectionError("the host closed the connection", bytes(received))
                received += chunk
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
                 max_workers: Optional[int] = None) -> Dict[str, Union[Result, UlvoError]]:
    """Runs script on every host at once, one connection (and thread) each.

    ``addresses`` are "HOST:PORT" strings (a plain "HOST" takes ``port``;
    an IPv6 address goes in brackets) or (host, port) tuples.  Returns a dict
    from "HOST:PORT" to that host's Result, in the order of ``addresses``; a
    host that could not run the script maps to the UlvoError (or ValueError)
    that says why, so one unreachable host never hides the others.  With
    noblock, each script is submitted and waited for (at most ``timeout``).
    """
    targets = [_address(address, port) for address in addresses]

    def run_one(target: Tuple[str, int]) -> Union[Result, UlvoError]:
        try:
            with Client(target[0], target[1], client_id, timeout) as client:
                if noblock:
                    client.submit(script)
                    return client.wait(timeout)
                return client.run(script)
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
    "name (list) =" with one entry a line, indented by two spaces."""
    lines = []
    for element in result.elements:
        if element.type == "list":
            lines.append("%s (list) =" % element.name)
            lines.extend("  " + entry for entry in element.value)  # type: ignore[union-attr]
        else:
            lines.append("%s (%s) = %s" % (element.name, element.type, element.value))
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
    parser.add_argument("scripts", nargs="*", metavar="SCRIPT", help="Tcl script to evaluate")
    return parser


def _run_noblock(client: Client, script: str, timeout: float) -> Result:
    client.submit(script)
    try:
        return client.wait(timeout)
    except ClientTimeout:
        if client.connected and client.pending is not None:
            client.kill()
            raise ClientTimeout("no result within %gs; sent Kill, so the host forgets the result "
                                "(the script itself runs to its end)" % timeout)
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
        client = Client(args.host, args.port, args.client_id, args.timeout)
    except (UlvoError, ValueError) as exc:
        print("ulvo_client: %s" % describe_error(exc), file=sys.stderr)
        return EXIT_FAILURE
    status = EXIT_OK
    with client:
        for script in args.scripts or [None]:
            try:
                if script is None:
                    result = client.collect(args.timeout)
                elif args.noblock:
                    result = _run_noblock(client, script, args.timeout)
                else:
                    result = client.run(script)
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
        return "%s; received %r" % (exc, exc.raw)
    if isinstance(exc, ClientTimeout) and exc.closed:
        return "%s (a host busy with another command does not answer)" % exc
    return str(exc)


def main_exit() -> None:
    """The console script's entry point: main(), then exit with its status."""
    sys.exit(main())


if __name__ == "__main__":
    main_exit()
