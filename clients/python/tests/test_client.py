"""The Python client against a real ulvo-host: results of every kind in both
modes, failing scripts, texts that must arrive intact, the shared handshake,
the cases the host does not answer, and requests the host refuses."""

import os
import sys
import time
import unittest

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [_HERE, os.path.dirname(_HERE)]

import ulvo_client as uc  # noqa: E402
# What a version 1.0 host does: these hosts offer no sessions.
from hostproc import V1HostProcess as HostProcess, RawConnection, answers_again  # noqa: E402

E = uc.Element

# (why, script, elements expected, error expected)
RESULT_CASES = [
    ("a string", "echo_str name {demo_top}", [E("name", "str", "demo_top")], None),
    ("a negative integer", "echo_int n -42", [E("n", "int", -42)], None),
    ("zero", "echo_int n 0", [E("n", "int", 0)], None),
    ("a list with an empty entry", "echo_list cells {inv {} {nand 2}}",
     [E("cells", "list", ["inv", "", "nand 2"])], None),
    ("an empty list", "echo_list cells {}", [E("cells", "list", [])], None),
    ("several results keep their order", "echo_int a 1; echo_list b {x}; echo_str a second",
     [E("a", "int", 1), E("b", "list", ["x"]), E("a", "str", "second")], None),
    ("the demo's commands", "cell_count; list_cells n*",
     [E("cells", "int", 5), E("cells", "list", ["nand2_x1", "nor2_x1"])], None),
    ("a script that reports nothing: its Tcl result is not sent", "set x 1", [], None),
    ("a failing script", "error {it broke}", [], "it broke"),
    ("what was reported before the failure stays", "report_then_fail",
     [E("before", "str", "reported")], "failed after reporting"),
    ("an error text over several lines", "error \"line one\nline two\"", [], "line one\nline two"),
    ("Kill while idle is an ordinary script", "Kill", [], 'invalid command name "Kill"'),
]

# Texts that a request must carry to the host and a reply must bring back
# unchanged: markup characters, quotes, non-ASCII text, line ends, and the
# very fragments by which a reply is read.
TRICKY_TEXTS = [
    ("markup characters", "a<b & c>d"),
    ("an entity that must not be decoded", "&amp; &lt;"),
    ("quotes", "it's \"quoted\""),
    ("non-ASCII text", "caf\u00e9 \u65e5\u672c \u20ac"),
    ("a character beyond U+FFFF", "smile \U0001F600"),
    ("line feeds, CR LF and a lone CR", "one\ntwo\r\nthree\rfour"),
    ("tabs and edge blanks", "\t lead and trail \t"),
    ("the element terminator", "x</element>\r\n<element name='y' valtype='str'>z"),
    ("the result closing", "x</element>\r\n</result>\r\nmore"),
    ("a list entry opening", "x</element>\r\n\t<element valtype='str'>y"),
    ("the request end tag", "x</command>y"),
    ("the error line", "<errMsg>not an error</errMsg>"),
    ("nothing at all", ""),
]


def run_in_mode(client: uc.Client, script: str, mode: str) -> uc.Result:
    if mode == "blocking":
        return client.run(script)
    client.submit(script)
    return client.wait(20)


class ResultsTest(unittest.TestCase):
    """Each result kind, in blocking and non-blocking mode."""

    @classmethod
    def setUpClass(cls):
        cls.host = HostProcess()
        cls.client = uc.Client("127.0.0.1", cls.host.port, client_id="results", timeout=20)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.host.stop()

    def test_result_table(self):
        for mode in ("blocking", "noblock"):
            for why, script, elements, error in RESULT_CASES:
                with self.subTest(mode=mode, case=why):
                    result = run_in_mode(self.client, script, mode)
                    self.assertEqual(result.command, script)
                    self.assertEqual(result.elements, elements)
                    self.assertEqual(result.error, error)
                    self.assertEqual(result.ok, error is None)

    def test_tricky_texts_arrive_intact(self):
        for mode in ("blocking", "noblock"):
            for why, text in TRICKY_TEXTS:
                with self.subTest(mode=mode, case=why):
                    # Braces hand the text to the host command literally.
                    script = "echo_str v {%s}; echo_list l [list {%s} {%s}]" % (text, text, text)
                    result = run_in_mode(self.client, script, mode)
                    self.assertEqual(result.command, script)
                    self.assertIsNone(result.error)
                    self.assertEqual(result.elements, [E("v", "str", text), E("l", "list", [text, text])])

    def test_a_value_with_reply_markup_then_the_next_script(self):
        # The value holds its own error line and closing; the reply is read
        # whole, and the next script on the same connection reads right.
        value = "x</element>\n<errMsg>fake error</errMsg>\n</result>\n"
        script = 'qorsocketapi::result str v "%s"' % value.replace("\n", "\\n")
        result = self.client.run(script)
        self.assertEqual((result.elements, result.error), ([E("v", "str", value)], None))
        self.assertEqual(self.client.run("cell_count").elements, [E("cells", "int", 5)])

    def test_tricky_names_arrive_intact(self):
        for name in ("n'a<m>e", "x' valtype='int'>", "caf\u00e9"):
            with self.subTest(name=name):
                result = self.client.run("echo_str {%s} value" % name)
                self.assertEqual(result.elements, [E(name, "str", "value")])

    def test_long_script_and_long_reply(self):
        # Far beyond one read of either side: framing and parsing in pieces.
        text = "0123456789abcdef" * 20000
        result = self.client.run("echo_str v {%s}" % text)
        self.assertEqual(result["v"], text)
        result = self.client.run("echo_list l [lrepeat 20000 {entry</element>}]")
        self.assertEqual(result["l"], ["entry</element>"] * 20000)

    def test_value_by_name_and_check(self):
        result = self.client.run("echo_str design top; echo_int cells 5; echo_str design again")
        self.assertEqual(result["design"], "top")        # the first of a repeated name
        self.assertEqual(result["cells"], 5)
        self.assertIn("cells", result)
        self.assertIsNone(result.get("absent"))
        with self.assertRaises(KeyError):
            result["absent"]
        self.assertIs(result.check(), result)

        with self.assertRaises(uc.EvalError) as caught:
            self.client.run("report_then_fail", check=True)
        self.assertEqual(str(caught.exception), "failed after reporting")
        self.assertEqual(caught.exception.result["before"], "reported")

        self.client.submit("error late")
        with self.assertRaises(uc.EvalError):
            self.client.wait(20, check=True)

    def test_poll_is_none_while_running(self):
        self.client.submit("hold 600")
        self.assertIsNone(self.client.poll())
        self.assertEqual(self.client.pending, "hold 600")
        self.assertEqual(self.client.wait(20).elements, [E("held", "int", 600)])
        self.assertIsNone(self.client.pending)

    def test_calls_that_do_not_fit_the_state(self):
        with self.assertRaises(uc.ClientStateError):
            self.client.poll()
        with self.assertRaises(uc.ClientStateError):
            self.client.kill()
        # "Query" as a script would never be answered.
        with self.assertRaises(ValueError):
            self.client.run("Query")
        with self.assertRaises(ValueError):
            self.client.submit("Query")
        self.client.submit("hold 200")
        # The host would not answer these while the command runs.
        with self.assertRaises(uc.ClientStateError):
            self.client.run("cell_count")
        with self.assertRaises(uc.ClientStateError):
            self.client.submit("cell_count")
        self.client.wait(20)

    def test_text_no_request_can_carry_is_refused_before_sending(self):
        for text in ("\x00", "\x01", "\ufffe"):
            with self.subTest(char=hex(ord(text))):
                with self.assertRaises(ValueError):
                    self.client.run("echo_str v {%s}" % text)
        self.assertEqual(self.client.run("cell_count")["cells"], 5)


class HandshakeTest(unittest.TestCase):
    """The host keeps one registration for all connections: each scenario
    gets a fresh host."""

    def test_first_client_registers_its_id(self):
        with HostProcess() as host, uc.Client(port=host.port, client_id="first tool 1") as c:
            self.assertEqual(c.registered_id(), "first tool 1")
            self.assertEqual(c.run("cell_count")["cells"], 5)

    def test_default_id_names_the_process(self):
        with HostProcess() as host, uc.Client(port=host.port) as c:
            self.assertEqual(c.registered_id(), "ulvo-py-%d" % os.getpid())

    def test_host_registered_already(self):
        # Both handshake steps answer "already been set": not an error.
        with HostProcess() as host:
            with uc.Client(port=host.port, client_id="first"):
                pass
            with uc.Client(port=host.port, client_id="second") as c:
                self.assertEqual(c.registered_id(), "first")
                self.assertEqual(c.run("cell_count")["cells"], 5)

    def test_host_with_version_set_but_no_id(self):
        with HostProcess() as host:
            request = b"<command type='handshake'>version v1.0</command>"
            expected = b"<result type='res' command='version v1.0'><element>Success!</element></result>"
            with RawConnection(host.port) as raw:
                self.assertEqual(raw.exchange(request, expected), expected)
            with uc.Client(port=host.port, client_id="late") as c:
                self.assertEqual(c.registered_id(), "late")

    def test_id_the_host_would_cut_is_refused(self):
        for bad in ("", "a<b"):
            with self.subTest(id=bad):
                with self.assertRaises(ValueError):
                    uc.Client(port=1, client_id=bad, connect=False)

    def test_nothing_listening(self):
        with HostProcess() as host:
            port = host.port
        with self.assertRaises(uc.UlvoConnectionError):
            uc.Client(port=port, timeout=5)


class NoReplyTest(unittest.TestCase):
    """The host answers a command while busy, and a Query while idle, with
    nothing: the client must give up in time, not hang."""

    def setUp(self):
        self.host = HostProcess()
        self.addCleanup(self.host.stop)
        self.a = uc.Client(port=self.host.port, client_id="a", timeout=20)
        self.addCleanup(self.a.close)

    def other_client(self, timeout: float = 20) -> uc.Client:
        client = uc.Client(port=self.host.port, client_id="b", timeout=timeout)
        self.addCleanup(client.close)
        return client

    def assertTimesOut(self, call, limit: float):
        started = time.monotonic()
        with self.assertRaises(uc.ClientTimeout) as caught:
            call()
        self.assertLess(time.monotonic() - started, limit)
        return caught.exception

    def test_command_while_another_runs(self):
        self.a.submit("hold 3000")
        b = self.other_client()
        error = self.assertTimesOut(lambda: b.run("cell_count", timeout=0.3), 2.5)
        # A late answer could be taken for the next reply: the link is dropped.
        self.assertTrue(error.closed)
        self.assertFalse(b.connected)
        self.assertEqual(self.a.wait(20)["held"], 3000)
        self.assertEqual(self.other_client().run("cell_count")["cells"], 5)

    def test_command_while_a_finished_result_waits(self):
        self.a.submit("echo_int n 7")
        time.sleep(0.3)
        b = self.other_client()
        self.assertTimesOut(lambda: b.submit("cell_count", timeout=0.3), 2.5)
        self.assertEqual(self.a.poll().elements, [E("n", "int", 7)])

    def test_query_after_another_connection_took_the_result(self):
        self.a.submit("echo_int n 7")
        time.sleep(0.3)
        expected = (b"<result type='res' command='echo_int n 7'>\r\n"
                    b"<element name='n' valtype='int'>7</element>\r\n</result>\r\n")
        with RawConnection(self.host.port) as raw:
            self.assertEqual(raw.exchange(b"<command>Query</command>", expected), expected)
        self.assertTimesOut(lambda: self.a.poll(timeout=0.3), 2.5)
        self.assertIsNone(self.a.pending)

    def test_wait_deadline_keeps_the_command(self):
        self.a.submit("hold 1500")
        error = self.assertTimesOut(lambda: self.a.wait(0.2), 1.4)
        self.assertFalse(error.closed)
        self.assertEqual(self.a.pending, "hold 1500")
        self.assertEqual(self.a.wait(20)["held"], 1500)

    def test_kill_gives_the_command_up(self):
        self.a.submit("hold 1500")
        self.a.kill()
        self.assertIsNone(self.a.pending)
        # Kill stops the script: the host takes commands again once it has ended.
        self.assertTrue(answers_again(self.host.port))


class RefusedRequestTest(unittest.TestCase):
    def test_request_over_the_hosts_limit(self):
        with HostProcess("--max-packet", "256") as host, uc.Client(port=host.port) as c:
            with self.assertRaises(uc.RefusedError) as caught:
                c.run("echo_str v {%s}" % ("x" * 300))
            self.assertEqual(caught.exception.message,
                             "Request is too long: a request may hold at most 256 bytes.")
            # The host closes the connection after that reply, and so does the client.
            self.assertFalse(c.connected)
            with self.assertRaises(uc.ClientStateError):
                c.run("cell_count")
            with uc.Client(port=host.port) as fresh:
                self.assertEqual(fresh.run("cell_count")["cells"], 5)


if __name__ == "__main__":
    unittest.main()
