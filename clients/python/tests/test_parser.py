"""Reading replies whose inserted texts are not escaped, as a table; and the
client against a stand-in server that answers with bytes the real host never
sends (unreadable, cut short, refused, silent)."""

import os
import sys
import time
import unittest

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [_HERE, os.path.dirname(_HERE)]

import ulvo_client as uc  # noqa: E402
from hostproc import StandInHost  # noqa: E402

E = uc.Element
OPEN = b"<result type='res' command='cmd'>\r\n"
CLOSE = b"</result>\r\n"
MORE = "needs more bytes"
BAD = "protocol error"

# (why, command, reply bytes, expected: (elements, error) | MORE | BAD)
REPLY_CASES = [
    ("nothing reported", "cmd", OPEN + CLOSE, ([], None)),
    ("one of each kind", "cmd",
     OPEN + b"<element name='s' valtype='str'>v</element>\r\n"
     b"<element name='i' valtype='int'>-42</element>\r\n"
     b"<element name='l' valtype='list'>\r\n\t<element valtype='str'>a</element>\r\n"
     b"\t<element valtype='str'></element>\r\n</element>\r\n" + CLOSE,
     ([E("s", "str", "v"), E("i", "int", -42), E("l", "list", ["a", ""])], None)),
    ("an empty list", "cmd", OPEN + b"<element name='l' valtype='list'>\r\n</element>\r\n" + CLOSE,
     ([E("l", "list", [])], None)),
    ("an empty string", "cmd", OPEN + b"<element name='s' valtype='str'></element>\r\n" + CLOSE,
     ([E("s", "str", "")], None)),
    ("the error line of a failed script", "cmd", OPEN + b"<errMsg>boom</errMsg>\r\n" + CLOSE, ([], "boom")),
    ("results, then the error line", "cmd",
     OPEN + b"<element name='s' valtype='str'>v</element>\r\n<errMsg>a\r\nb</errMsg>\r\n" + CLOSE,
     ([E("s", "str", "v")], "a\nb")),
    ("an error text holding the error line's end", "cmd",
     OPEN + b"<errMsg>x</errMsg>\r\n</result>\r\ny</errMsg>\r\n" + CLOSE, ([], "x</errMsg>\n</result>\ny")),
    ("a value with CR LF, a lone CR and UTF-8", "cmd",
     OPEN + b"<element name='s' valtype='str'>a\r\nb\r\r\nc\rd \xc3\xa9</element>\r\n" + CLOSE,
     ([E("s", "str", "a\nb\r\nc\rd \u00e9")], None)),
    ("a value holding the element terminator", "cmd",
     OPEN + b"<element name='s' valtype='str'>a</element>\r\nb</element>\r\n" + CLOSE,
     ([E("s", "str", "a</element>\nb")], None)),
    ("a value holding the result closing", "cmd",
     OPEN + b"<element name='s' valtype='str'>a</element>\r\n</result>\r\nb</element>\r\n" + CLOSE,
     ([E("s", "str", "a</element>\n</result>\nb")], None)),
    ("a list entry holding the list's end", "cmd",
     OPEN + b"<element name='l' valtype='list'>\r\n\t<element valtype='str'>a</element>\r\n</element>\r\n"
     b"x</element>\r\n</element>\r\n" + CLOSE,
     ([E("l", "list", ["a</element>\n</element>\nx"])], None)),
    ("a name holding the valtype fragment", "cmd",
     OPEN + b"<element name='n' valtype='int'>' valtype='str'>v</element>\r\n" + CLOSE,
     ([E("n' valtype='int'>", "str", "v")], None)),
    ("a command holding quotes, brackets and a line feed", "a'b<c>&\nd",
     b"<result type='res' command='a'b<c>&\r\nd'>\r\n" + CLOSE, ([], None)),
    ("half an opening", "cmd", OPEN[:10], MORE),
    ("an opening without closing", "cmd", OPEN + b"<element name='s' valtype='str'>v</element>\r\n", MORE),
    ("a body that ends inside a value", "cmd",
     OPEN + b"<element name='s' valtype='str'>v</element>\r\nb" + CLOSE, MORE),
    ("an integer that is no number", "cmd",
     OPEN + b"<element name='i' valtype='int'>12a</element>\r\n" + CLOSE, MORE),
    ("an unknown value type", "cmd", OPEN + b"<element name='x' valtype='real'>1</element>\r\n" + CLOSE, MORE),
    ("bytes after the closing", "cmd", OPEN + CLOSE + b"<result", MORE),
    ("the result of another command", "cmd", b"<result type='res' command='other'>\r\n" + CLOSE, BAD),
    ("an acknowledgement", "cmd", b"<result type='ack' command='cmd'></result>\r\n", BAD),
    ("not a reply at all", "cmd", b"HTTP/1.1 400 Bad Request\r\n", BAD),
    ("text that is not UTF-8", "cmd", OPEN + b"<element name='s' valtype='str'>\xff</element>\r\n" + CLOSE, BAD),
]


class ReplyParserTest(unittest.TestCase):
    def test_reply_table(self):
        for why, command, raw, expected in REPLY_CASES:
            with self.subTest(case=why):
                if expected == BAD:
                    with self.assertRaises(uc.ProtocolError) as caught:
                        uc.parse_result_reply(raw, command)
                    self.assertEqual(caught.exception.raw, raw)
                    continue
                result = uc.parse_result_reply(raw, command)
                if expected == MORE:
                    self.assertIsNone(result)
                    continue
                self.assertEqual((result.command, result.elements, result.error), (command, *expected))
                self.assertEqual(result.raw, raw)

    def test_every_cut_of_a_reply_needs_more_bytes(self):
        raw = (OPEN + b"<element name='l' valtype='list'>\r\n\t<element valtype='str'>a</element>\r\n"
               b"</element>\r\n<errMsg>e</errMsg>\r\n" + CLOSE)
        for cut in range(len(raw)):
            with self.subTest(cut=cut):
                self.assertIsNone(uc.parse_result_reply(raw[:cut], "cmd"))
        self.assertEqual(uc.parse_result_reply(raw, "cmd").error, "e")


SHARED_CASES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(_HERE))),
                            "tests", "clients", "reply_cases.txt")


def _unescape(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            out.append({"r": "\r", "n": "\n", "t": "\t"}.get(text[i + 1], text[i + 1]))
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def shared_cases():
    """The cases of reply_cases.txt, which the C++ and Tcl clients read too:
    (name, command, bytes, reading, refusal, elements, error)."""
    cases = []
    with open(SHARED_CASES, encoding="utf-8") as lines:
        for line in lines:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            word, _, rest = line.partition(" ")
            fields = [_unescape(f) for f in line.split("\t")]
            if word == "case":
                cases.append({"name": rest, "bytes": b"", "elements": [], "error": None})
            elif word == "command":
                cases[-1]["command"] = _unescape(rest)
            elif word == "bytes":
                cases[-1]["bytes"] += _unescape(rest).encode("utf-8")
            elif word == "refused":
                cases[-1].update(reading=word, refusal=_unescape(rest))
            elif fields[0] == "element":
                name, kind = fields[1], fields[2]
                value = int(fields[3]) if kind == "int" else fields[3] if kind == "str" else fields[3:]
                cases[-1]["elements"].append(E(name, kind, value))
            elif fields[0] == "error":
                cases[-1]["error"] = fields[1]
            elif word != "end":
                cases[-1]["reading"] = word
    return cases


class SharedReplyCasesTest(unittest.TestCase):
    def test_reads_the_shared_cases_as_every_client_does(self):
        cases = shared_cases()
        self.assertTrue(cases)
        read = uc.Client(connect=False)._result_reader
        for case in cases:
            with self.subTest(case=case["name"]):
                reader = read(case["command"])
                if case["reading"] == "unreadable":
                    self.assertRaises(uc.ProtocolError, reader, case["bytes"])
                elif case["reading"] == "refused":
                    with self.assertRaises(uc.RefusedError) as caught:
                        reader(case["bytes"])
                    self.assertEqual(caught.exception.message, case["refusal"])
                elif case["reading"] == "incomplete":
                    self.assertIs(reader(case["bytes"]), uc._MORE)
                else:
                    result = reader(case["bytes"])
                    self.assertEqual((result.elements, result.error), (case["elements"], case["error"]))


class IntegerTest(unittest.TestCase):
    # (text, the int it reads as, or None: no 64-bit integer, so no element
    # of type int reads from it)
    CASES = [
        ("0", 0), ("-5", -5), ("9223372036854775807", 2 ** 63 - 1), ("-9223372036854775808", -2 ** 63),
        ("9223372036854775808", None), ("-9223372036854775809", None), ("12345678901234567890", None),
        ("9" * 100000, None), ("05", None), ("-0x1", None), ("+1", None), (" 1", None), ("1_000", None),
    ]

    def test_integers_of_64_bits_read_and_no_others(self):
        for text, expected in self.CASES:
            with self.subTest(text=text[:30]):
                data = OPEN + b"<element name='n' valtype='int'>" + text.encode() + b"</element>\r\n" + CLOSE
                result = uc.parse_result_reply(data, "cmd")
                if expected is None:
                    self.assertIsNone(result)
                else:
                    self.assertEqual(result.elements, [E("n", "int", expected)])

    def test_endless_digits_are_read_in_bounded_time(self):
        # Converting ten million digits took the reader seconds, and every
        # doubling three times longer; now it never converts more than 20.
        data = OPEN + b"<element name='n' valtype='int'>" + b"7" * 10000000 + b"</element>\r\n" + CLOSE
        started = time.monotonic()
        self.assertIsNone(uc.parse_result_reply(data, "cmd"))
        self.assertLess(time.monotonic() - started, 5)


class EscapeTest(unittest.TestCase):
    def test_escape_table(self):
        cases = [
            ("a<b>c&d", "a&lt;b&gt;c&amp;d"),
            ("'\"", "'\""),
            ("\u00e9\u65e5", "\u00e9\u65e5"),
            ("\U0001F600", "&#x1F600;"),
            ("a\r\nb", "a&#13;\nb"),
            ("\t\n", "\t\n"),
        ]
        for text, escaped in cases:
            with self.subTest(text=text):
                self.assertEqual(uc.escape_command(text), escaped)
        self.assertEqual(uc.build_request("x", "noblock"), b"<command type='noblock'>x</command>")


class StandInServer(StandInHost):
    """Accepts one connection and answers the n-th request with replies[n]:
    bytes, None for no answer, or (bytes, CLOSE_AFTER) to close after them."""

    def __init__(self, replies):
        self.replies = list(replies)
        self.requests = []
        super().__init__()

    def handle(self, conn):
        requests = self.read_requests(conn)
        for reply in self.replies:
            request = next(requests, None)
            if request is None:
                return
            self.requests.append(request + b"</command>")
            if isinstance(reply, tuple):
                conn.sendall(reply[0])
                return
            if reply is not None:
                conn.sendall(reply)
        # Hold the connection until the client lets it go.
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass


CLOSE_AFTER = "close"
VERSION_OK = b"<result type='res' command='version v1.0'><element>Success!</element></result>"
PLEQ_OK = b"<result type='res' command='pleq t'><element>Success!</element></result>"


class StandInServerTest(unittest.TestCase):
    # The stand-in answers in order as a v1.0 host: its clients ask for no session.
    # (why, replies to version/pleq/run, exception expected, raw it carries)
    CASES = [
        ("a refused handshake", [b"<result type='res' command='version v1.0'> <errMsg>Version Number v1.0 is "
                                 b"not supported. Please use a valid protocol version.</errMsg> </result>\r\n"],
         uc.HandshakeError, None),
        ("a handshake answer with a newline the host never sends",
         [VERSION_OK + b"\r\n"], uc.ProtocolError, VERSION_OK + b"\r\n"),
        ("garbage instead of a result", [VERSION_OK, PLEQ_OK, b"<html>nope</html>"],
         uc.ProtocolError, b"<html>nope</html>"),
        ("a result cut short by the close", [VERSION_OK, PLEQ_OK, (b"<result type='res' command='x'>\r\n<ele", CLOSE_AFTER)],
         uc.UlvoConnectionError, b"<result type='res' command='x'>\r\n<ele"),
        ("a result cut short that stays so", [VERSION_OK, PLEQ_OK, b"<result type='res' command='x'>\r\n<ele"],
         uc.ProtocolError, b"<result type='res' command='x'>\r\n<ele"),
        ("a complete reply that cannot be read",
         [VERSION_OK, PLEQ_OK, b"<result type='res' command='x'>\r\n<element name='i' valtype='int'>1a</element>\r\n"
                               b"</result>\r\n"],
         uc.ProtocolError, None),
        ("no reply at all", [VERSION_OK, PLEQ_OK, None], uc.ClientTimeout, b""),
    ]

    def test_stand_in_table(self):
        for why, replies, error, raw in self.CASES:
            with self.subTest(case=why):
                server = StandInServer(replies)
                try:
                    started = time.monotonic()
                    with self.assertRaises(error) as caught:
                        with uc.Client(port=server.port, client_id="t", timeout=0.5, session=False) as c:
                            c.run("x")
                    self.assertLess(time.monotonic() - started, 5)
                    if raw is not None:
                        self.assertEqual(caught.exception.raw, raw)
                finally:
                    server.close()

    def test_collect_reads_a_command_of_many_possible_ends_at_once(self):
        # The command of a result left behind is not known, and each "'>\r\n"
        # could end it: trying each with a reading of its own took hours for
        # half a million of them.  Only the last one here makes a whole reply.
        ends = 500000
        command = b"a\xc3\xa9" + b"'>\r\n" * ends
        server = StandInServer([VERSION_OK, PLEQ_OK,
                                b"<result type='res' command='" + command + b"'>\r\n</result>\r\n"])
        try:
            started = time.monotonic()
            with uc.Client(port=server.port, client_id="t", timeout=5, session=False) as c:
                result = c.collect(5)
            self.assertLess(time.monotonic() - started, 10)
        finally:
            server.close()
        self.assertEqual((result.command, result.elements), ("a\u00e9" + "'>\n" * ends, []))

    def test_requests_on_the_wire(self):
        server = StandInServer([VERSION_OK, PLEQ_OK,
                                b"<result type='res' command='a<&>\r\nb'>\r\n</result>\r\n"])
        try:
            with uc.Client(port=server.port, client_id="t", timeout=5, session=False) as c:
                self.assertEqual(c.run("a<&>\nb").elements, [])
        finally:
            server.close()
        self.assertEqual(server.requests, [
            b"<command type='handshake'>version v1.0</command>",
            b"<command type='handshake'>pleq t</command>",
            b"<command>a&lt;&amp;&gt;\nb</command>",
        ])


if __name__ == "__main__":
    unittest.main()
