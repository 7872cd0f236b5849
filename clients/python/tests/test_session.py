"""The Python client in a session, against real ulvo-host processes: values,
output and its callback, structured errors, queued jobs, cancel and kill
followed at once by a served command, deadlines, status while busy, and the
fallback to version 1.0 (a host without sessions, session=False), where
kill() and Job.cancel() also return only once the host serves again."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [_HERE, os.path.dirname(_HERE)]

import ulvo_client as uc  # noqa: E402
from hostproc import CLIENT_DIR, HostProcess, wait_until  # noqa: E402
from test_client import RESULT_CASES, TRICKY_TEXTS  # noqa: E402
from test_leaving import leave_result_behind  # noqa: E402
from test_parser import CLOSE_AFTER, StandInServer  # noqa: E402

E = uc.Element
# A script that runs until it is stopped, with a command boundary each turn.
SPIN = "while 1 {incr ::spins}"


def merged(outputs):
    """(stream, text) chunks with neighbours of one stream joined: the host
    may send what a script writes without a pause in fewer packets."""
    chunks = []
    for stream, text in outputs:
        if chunks and chunks[-1][0] == stream:
            chunks[-1] = (stream, chunks[-1][1] + text)
        else:
            chunks.append((stream, text))
    return chunks


class SessionTest(unittest.TestCase):
    """One session host for the cases that leave it as they found it."""

    @classmethod
    def setUpClass(cls):
        cls.host = HostProcess()
        cls.client = uc.Client(port=cls.host.port, client_id="session tests", timeout=20)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.host.stop()

    def setUp(self):
        # A case that failed half-way leaves no job to hold up the next one.
        self.client.kill()

    def test_the_session_is_open(self):
        self.assertTrue(self.client.in_session)
        self.assertRegex(self.client.host_tcl_version, r"^8\.6\.\d+$")
        self.assertTrue({"value", "output", "error", "jobs", "cancel", "deadline", "status"}
                        <= self.client.features)

    def test_result_tables_of_version_1_read_the_same(self):
        # The elements and error texts are those of v1.0; only the way there differs.
        for mode in ("run", "submit"):
            for why, script, elements, error in RESULT_CASES:
                with self.subTest(mode=mode, case=why):
                    result = self.client.run(script) if mode == "run" else self.client.submit(script).wait()
                    self.assertEqual((result.command, result.elements, result.error), (script, elements, error))
                    self.assertEqual(result.status, "ok" if error is None else "error")
                    self.assertIsNotNone(result.run)
            for why, text in TRICKY_TEXTS:
                with self.subTest(mode=mode, case=why):
                    script = "echo_str v {%s}; echo_list l [list {%s} {%s}]; string cat {%s}" % (text, text, text, text)
                    result = self.client.run(script) if mode == "run" else self.client.submit(script).wait()
                    self.assertEqual(result.elements, [E("v", "str", text), E("l", "list", [text, text])])
                    self.assertEqual(result.value, text)

    def test_values(self):
        # (why, script, value); control characters travel as base64
        cases = [
            ("a plain value", "set x 41", "41"),
            ("a list", "list a {b c} {}", "a {b c} {}"),
            ("an empty value", "set x {}", ""),
            ("line ends and markup", "format %s \"a\\r\\nb<&>'\\\"\"", "a\r\nb<&>'\""),
            ("characters XML cannot hold", "format %c%c%c 1 0 27", "\x01\x00\x1b"),
            ("beyond U+FFFF", "set s \U0001F600", "\U0001F600"),
            ("a long value", "string repeat ab 300000", "ab" * 300000),
        ]
        for why, script, value in cases:
            with self.subTest(case=why):
                result = self.client.run(script)
                self.assertEqual((result.status, result.value, result.error), ("ok", value, None))

    def test_output_in_order_and_as_it_comes(self):
        result = self.client.run("puts one; puts stderr two; puts -nonewline three; flush stdout; "
                                 "puts -nonewline [format %c 7]")
        self.assertEqual(merged(result.outputs), [("stdout", "one\n"), ("stderr", "two\n"),
                                                  ("stdout", "three\x07")])
        self.assertEqual(result.output, "one\ntwo\nthree\x07")
        self.assertEqual(result.value, "")

        # The script waits (at most 10 s) for a file that only the callback
        # makes: it sees the file only when the callback ran while it ran.
        with tempfile.TemporaryDirectory() as folder:
            marker = os.path.join(folder, "seen")
            chunks = []

            def on_output(stream, text):
                chunks.append((stream, text))
                if "ready" in text:
                    open(marker, "w").close()

            script = ("puts ready; flush stdout; "
                      "for {set i 0} {$i < 500 && ![file exists {%s}]} {incr i} {after 20}; "
                      "file exists {%s}" % (marker, marker))
            result = self.client.run(script, on_output=on_output)
        self.assertEqual(result.value, "1", "the callback was not called before the job ended")
        # Output handed to the callback is not kept a second time.
        self.assertEqual((merged(chunks), result.outputs, result.dropped), ([("stdout", "ready\n")], [], 0))

    def test_progress(self):
        reports = []
        result = self.client.submit("qorsocketapi::progress 0.25 {a quarter}; after 300; "
                                    "qorsocketapi::progress 1", on_progress=lambda *report: reports.append(report)).wait()
        self.assertEqual((result.status, reports), ("ok", [(0.25, "a quarter"), (1.0, "")]))

    def test_errors_carry_code_info_and_line(self):
        result = self.client.run("cell_count\nset a 1\nerror {no such cell} {} {DEMO CELL missing}")
        self.assertEqual((result.status, result.value, result["cells"]), ("error", None, 5))
        error = result.error
        self.assertIsInstance(error, uc.EvalError)
        self.assertEqual((error.message, error.code, error.line, error.status),
                         ("no such cell", "DEMO CELL missing", 3, "error"))
        self.assertIn("no such cell\n    while executing\n\"error {no such cell}", error.info)
        self.assertEqual(error, "no such cell")
        self.assertIs(error.result, result)
        with self.assertRaises(uc.EvalError) as caught:
            self.client.run("proc p {} {\n  expr {1/0}\n}\np", check=True)
        self.assertEqual((caught.exception.message, caught.exception.code, caught.exception.line),
                         ("divide by zero", "ARITH DIVZERO {divide by zero}", 4))
        self.assertIn('(procedure "p" line 2)', caught.exception.info)
        self.assertNotIsInstance(caught.exception, (uc.JobCancelled, uc.JobTimeout))

    def test_queued_jobs(self):
        # The first holds the interpreter; the others wait in the queue.
        first = self.client.submit("after 1000; set n first")
        queued = [self.client.submit("set n %d" % i) for i in range(3)]
        runs = [job.run for job in [first] + queued]
        self.assertEqual(runs, sorted(runs))
        self.assertEqual(len(set(runs)), 4)
        self.assertFalse(queued[-1].done)
        self.assertEqual(self.client.pending, first.script)
        # wait() takes them in the order submitted, as poll() does.
        self.assertEqual(self.client.wait().value, "first")
        self.assertEqual([job.wait().value for job in queued], ["0", "1", "2"])
        self.assertTrue(all(job.done for job in queued))
        self.assertIsNone(self.client.pending)
        with self.assertRaises(uc.ClientStateError):
            self.client.wait()
        # done turns true by itself once the result is in, and poll() takes it.
        job = self.client.submit("set x polled")
        self.assertTrue(wait_until(lambda: job.done, 10))
        self.assertEqual(self.client.poll().value, "polled")
        with self.assertRaises(uc.ClientStateError):
            self.client.poll()

    def test_cancel_then_a_command_at_once(self):
        job = self.client.submit(SPIN)
        queued = self.client.submit("set never ran")
        # A job cancelled before it started: no stack, line 0.
        result = queued.cancel()
        self.assertEqual((result.status, result.error.message, result.error.code, result.error.info,
                          result.error.line), ("cancelled", "The job was cancelled.", "QORSOCKETAPI CANCELLED",
                                               None, 0))
        self.assertIsInstance(result.error, uc.JobCancelled)
        result = job.cancel()
        self.assertEqual(result.status, "cancelled")
        self.assertTrue(job.done)
        with self.assertRaises(uc.JobCancelled):
            job.wait(check=True)
        self.assertEqual(self.client.run("set after cancel", timeout=5).value, "cancel")

        # kill() and cancel() without a job: every job of the connection.
        for give_up in (self.client.kill, self.client.cancel):
            with self.subTest(call=give_up.__name__):
                jobs = [self.client.submit(SPIN), self.client.submit("set x 1")]
                give_up()
                self.assertEqual([j.wait().status for j in jobs], ["cancelled", "cancelled"])
                self.assertEqual(self.client.run("set x served", timeout=5).value, "served")
        # Cancelling a job that has ended returns what it was.
        done = self.client.submit("set x 2")
        done.wait()
        self.assertEqual(done.cancel().value, "2")

    def test_deadlines(self):
        result = self.client.run(SPIN, deadline=0.3)
        self.assertEqual(result.status, "timeout")
        self.assertIsInstance(result.error, uc.JobTimeout)
        self.assertEqual(result.error.code, "QORSOCKETAPI TIMEOUT")
        self.assertEqual(result.error.message, "The job ran longer than its deadline of 0.3 s.")
        with self.assertRaises(uc.JobTimeout):
            self.client.submit(SPIN, deadline=0.2).wait(check=True)
        self.assertEqual(self.client.run("set x 1", deadline=30).value, "1")
        for bad in (0, -1, 31536001):
            with self.subTest(deadline=bad), self.assertRaises(ValueError):
                self.client.run("set x 1", deadline=bad)

    def test_a_timed_out_run_gives_its_job_up_and_keeps_the_connection(self):
        with self.assertRaises(uc.ClientTimeout) as caught:
            self.client.run(SPIN, timeout=0.3)
        self.assertFalse(caught.exception.closed)
        self.assertTrue(self.client.connected)
        self.assertEqual(self.client.run("set x next", timeout=5).value, "next")

    def test_status_while_busy(self):
        idle = self.client.status()
        self.assertEqual((idle["state"], idle["running"], idle["queued"]), ("idle", None, 0))
        self.assertGreaterEqual(idle["sessions"], 1)
        self.assertIsInstance(idle["uptime"], float)
        job = self.client.submit("set ::status_probe 1; " + SPIN)
        self.addCleanup(self.client.kill)
        queued = self.client.submit("set x 1")
        self.assertTrue(wait_until(lambda: self.client.status()["state"] == "busy", 10))
        busy = self.client.status()
        self.assertEqual(busy["running"]["run"], job.run)
        self.assertEqual(busy["running"]["client"], "session tests")
        self.assertTrue(busy["running"]["script"].startswith("set ::status_probe 1; while 1"))
        self.assertRegex(busy["running"]["peer"], r"^127\.0\.0\.1:\d+$")
        self.assertEqual(busy["queued"], 1)
        self.client.kill()
        self.assertTrue(queued.done)

    def test_a_v1_result_left_behind_is_collected_from_a_session(self):
        leave_result_behind(self.host.port, "echo_int n 7")
        self.assertEqual(self.client.collect(10)["n"], 7)


class FallbackTest(unittest.TestCase):
    """A host without sessions, or a client that asks for none: version 1.0."""

    def test_which_protocol_is_spoken(self):
        # (why, host offers sessions, session argument, in session)
        cases = [
            ("a host without sessions", False, None, False),
            ("a client that asks for none", True, False, False),
            ("neither", False, False, False),
            ("both", True, None, True),
        ]
        for why, offered, asked, expected in cases:
            with self.subTest(case=why), HostProcess(sessions=offered) as host, \
                    uc.Client(port=host.port, client_id="fallback", session=asked) as c:
                self.assertEqual(c.in_session, expected)
                result = c.run("cell_count; set x 3")
                self.assertEqual(result.elements, [E("cells", "int", 5)])
                self.assertEqual(result.value, "3" if expected else None)
                self.assertEqual(c.registered_id(), "fallback")
                if not expected:
                    self.assertIsNone(c.host_tcl_version)
                    self.assertEqual((result.output, result.status, result.run), ("", "ok", None))
                    with self.assertRaises(uc.ClientStateError):
                        c.status()
                    with self.assertRaises(uc.ClientStateError):
                        c.run("set x 1", deadline=5)

    def test_a_session_required_from_a_host_without(self):
        with HostProcess(sessions=False) as host:
            with self.assertRaises(uc.HandshakeError) as caught:
                uc.Client(port=host.port, session=True)
            self.assertIn("offers no session", str(caught.exception))
            # The attempt changed nothing: a v1.0 client registers as ever.
            with uc.Client(port=host.port, client_id="after") as c:
                self.assertEqual(c.registered_id(), "after")

    def test_kill_and_cancel_then_a_command_at_once_in_v1(self):
        with HostProcess(sessions=False) as host, uc.Client(port=host.port, timeout=10) as c:
            c.submit(SPIN)
            c.kill()
            self.assertEqual(c.run("cell_count", timeout=2)["cells"], 5)
            job = c.submit(SPIN)
            result = job.cancel()
            self.assertEqual((result.status, result.error.code), ("cancelled", "QORSOCKETAPI CANCELLED"))
            self.assertTrue(job.done)
            self.assertEqual(c.run("cell_count", timeout=2)["cells"], 5)
            # A Job of v1.0 waits by polling.
            job = c.submit("hold 200")
            self.assertEqual(job.wait(10)["held"], 200)
            self.assertEqual(job.run, None)

    def test_kill_after_another_connection_took_the_result(self):
        # The host is idle then, and evaluates Kill as a script: its reply
        # comes before the empty script's and is read, not left in the way.
        with HostProcess(sessions=False) as host, uc.Client(port=host.port) as c:
            c.submit("echo_int n 1")
            with uc.Client(port=host.port) as other:
                self.assertEqual(other.collect(10)["n"], 1)
            c.kill()
            self.assertEqual(c.run("cell_count")["cells"], 5)


SESSION_OPEN = b"<session version='2.0' client='t' tcl='8.6.13' features='value output'/>\n"


class StandInSessionTest(unittest.TestCase):
    """Packets no real host sends: each is an unreadable reply, and the
    connection is closed, since what follows could not be trusted."""

    # (why, the answer to the first eval, exception expected)
    CASES = [
        ("not XML", b"<result id='j1' run='1' status='ok'><value>x</valu></result>\n", uc.ProtocolError),
        ("a markup declaration", b"<!DOCTYPE r [<!ENTITY a 'b'>]><result id='j1' run='1' status='ok'/>\n",
         uc.ProtocolError),
        ("a packet for no request", b"<result id='zz' run='1' status='ok'><value/></result>\n", uc.ProtocolError),
        ("base64 that is not", b"<result id='j1' run='1' status='ok'><value encoding='base64'>!!</value></result>\n",
         uc.ProtocolError),
        ("a status no result has", b"<result id='j1' run='1' status='fine'><value/></result>\n", uc.ProtocolError),
        ("an integer that is not", b"<result id='j1' run='1' status='ok'><element name='n' valtype='int'>1a"
                                   b"</element><value/></result>\n", uc.ProtocolError),
        ("an integer beyond 64 bits", b"<result id='j1' run='1' status='ok'><element name='n' valtype='int'>"
                                      b"9223372036854775808</element><value/></result>\n", uc.ProtocolError),
        ("a run number beyond 64 bits", b"<result id='j1' run='99999999999999999999' status='ok'><value/></result>\n",
         uc.ProtocolError),
        ("a count that is no decimal", b"<dropped id='j1' bytes='+1_0'/>\n", uc.ProtocolError),
        ("a fraction too long to be one", b"<progress id='j1' fraction='0.%s'/>\n" % (b"5" * 100),
         uc.ProtocolError),
        ("the connection closed mid-job", (b"<output id='j1' stream='stdout'>a</output>\n", CLOSE_AFTER),
         uc.UlvoConnectionError),
    ]

    def test_stand_in_table(self):
        for why, answer, error in self.CASES:
            with self.subTest(case=why):
                server = StandInServer([SESSION_OPEN, answer])
                try:
                    with uc.Client(port=server.port, client_id="t", timeout=2) as c:
                        self.assertTrue(c.in_session)
                        with self.assertRaises(error):
                            c.run("x")
                        self.assertFalse(c.connected)
                finally:
                    server.close()

    def test_requests_on_the_wire(self):
        server = StandInServer([SESSION_OPEN, b"<accepted id='j1' run='4'/>\n<output id='j1' stream='stderr' "
                                b"encoding='base64'>AWI=</output>\n<result id='j1' run='4' status='ok'><value>v"
                                b"</value></result>\n"])
        try:
            with uc.Client(port=server.port, client_id="t", timeout=5) as c:
                result = c.submit("a<&>\nb", deadline=1.5, keep=True).wait()
        finally:
            server.close()
        self.assertEqual((result.run, result.outputs, result.value), (4, [("stderr", "\x01b")], "v"))
        self.assertEqual(server.requests, [
            b"<command type='handshake'>session t</command>",
            b"<command type='submit' id='j1' deadline='1.5' keep='1'>a&lt;&amp;&gt;\nb</command>",
        ])


class SessionEdgesTest(unittest.TestCase):
    def test_a_request_over_the_hosts_limit(self):
        with HostProcess("--max-packet", "256") as host, uc.Client(port=host.port) as c:
            self.assertTrue(c.in_session)
            with self.assertRaises(uc.RefusedError) as caught:
                c.run("set v {%s}" % ("x" * 300))
            self.assertIn("256 bytes", caught.exception.message)
            self.assertFalse(c.connected)

    def test_output_beyond_the_hosts_limit_is_dropped_and_counted(self):
        with HostProcess("--max-output", "10") as host, uc.Client(port=host.port) as c:
            result = c.run("puts -nonewline [string repeat x 100]; set x done")
            self.assertEqual((result.value, len(result.output) + result.dropped), ("done", 100))
            self.assertLessEqual(len(result.output), 10)

    def test_closing_cancels_the_sessions_jobs(self):
        with HostProcess() as host:
            with uc.Client(port=host.port) as c:
                c.submit(SPIN)
            with uc.Client(port=host.port) as fresh:
                self.assertEqual(fresh.run("set x free", timeout=10).value, "free")

    def test_run_on_hosts_passes_output_and_deadline(self):
        with HostProcess() as a, HostProcess(sessions=False) as b:
            seen = []
            results = uc.run_on_hosts(["127.0.0.1:%d" % a.port], "puts hi; set x 1",
                                      on_output=lambda stream, text: seen.append((stream, text)))
            self.assertEqual((results["127.0.0.1:%d" % a.port].value, merged(seen)), ("1", [("stdout", "hi\n")]))
            results = uc.run_on_hosts(["127.0.0.1:%d" % a.port], SPIN, deadline=0.2)
            self.assertEqual(results["127.0.0.1:%d" % a.port].status, "timeout")
            results = uc.run_on_hosts(["127.0.0.1:%d" % b.port], "set x 1", deadline=0.2)
            self.assertIsInstance(results["127.0.0.1:%d" % b.port], uc.ClientStateError)

    def test_command_line_in_a_session(self):
        env = dict(os.environ, PYTHONPATH=CLIENT_DIR)

        def cli(*args):
            return subprocess.run([sys.executable, "-m", "ulvo_client", "--port", str(host.port), *args],
                                  env=env, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)

        with HostProcess() as host:
            # The value shows when the script reported no elements.
            done = cli("puts hi; cell_count; set x 7", "puts stderr oops; set y {}", "set x 7")
            self.assertEqual((done.returncode, done.stdout, done.stderr),
                             (0, "hi\ncells (int) = 5\n7\n", "oops\n"))
            done = cli("--noblock", "puts hi; set x 7")
            self.assertEqual((done.returncode, done.stdout), (0, "hi\n7\n"), done.stderr)
            done = cli("--json", "puts hi; error bad")
            self.assertEqual(done.returncode, 1)
            self.assertEqual(json.loads(done.stdout), {"command": "puts hi; error bad", "elements": [],
                                                       "error": "bad", "value": None, "output": "hi\n",
                                                       "status": "error", "run": json.loads(done.stdout)["run"]})
            done = cli("--no-session", "puts hi; set x 7")
            self.assertEqual((done.returncode, done.stdout), (0, ""))


if __name__ == "__main__":
    unittest.main()
