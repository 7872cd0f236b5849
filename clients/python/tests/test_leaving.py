"""What a client leaves behind on the host, and what takes it back: leaving
a ``with`` block with a command submitted, collect() of a result another
connection left, the time-out messages that say what to do, 64-bit values,
and run_on_hosts over several hosts with one of them down."""

import os
import socket
import sys
import unittest

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [_HERE, os.path.dirname(_HERE)]

import ulvo_client as uc  # noqa: E402
# What a version 1.0 host does: these hosts offer no sessions.
from hostproc import V1HostProcess as HostProcess, RawConnection, answers_again  # noqa: E402

E = uc.Element


def leave_result_behind(port: int, script: str) -> None:
    """Submits script over a raw connection and goes away without a Query."""
    with RawConnection(port) as raw:
        for step in ("version v1.0", "pleq leaver"):
            raw.send(uc.build_request(step, "handshake"))
            raw.read_for(0.2)
        ack = ("<result type='ack' command='%s'></result>\r\n" % script).encode()
        raw.exchange(uc.build_request(script, "noblock"), ack)


def closed_port() -> int:
    """A loopback port that nothing listens on: a host that is down."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class LeavingTest(unittest.TestCase):
    def setUp(self):
        self.host = HostProcess()
        self.addCleanup(self.host.stop)

    def test_leaving_a_block_with_a_command_submitted_leaves_the_host_free(self):
        # (why, script submitted, seconds close() may wait)
        cases = [
            ("the command ends within the wait: its result is taken", "hold 100", 1.0),
            ("the command outlives the wait: it is killed", "hold 400", 0.1),
        ]
        for why, script, wait in cases:
            with self.subTest(why):
                with uc.Client(port=self.host.port) as c:
                    c.close_wait = wait
                    c.submit(script)
                self.assertTrue(answers_again(self.host.port, timeout=5))
                with uc.Client(port=self.host.port, timeout=0.3) as other:
                    with self.assertRaises(uc.ClientTimeout) as caught:
                        other.collect()
                    self.assertIn("nothing to collect", str(caught.exception))

    def test_a_new_client_right_after_a_killed_command_is_served(self):
        # Leaving the block kills the command, which unwinds within moments:
        # the next client's first command waits for that, and is answered,
        # with no retry and no pause of its own.
        with uc.Client(port=self.host.port) as c:
            c.close_wait = 0.05
            c.submit("while 1 {incr ::spins}")
        with uc.Client(port=self.host.port, timeout=5) as other:
            result = other.run("qorsocketapi::result str after kill")
        self.assertEqual(result.elements, [E("after", "str", "kill")])

    def test_an_exception_inside_the_block_still_frees_the_host(self):
        with self.assertRaises(KeyError):
            with uc.Client(port=self.host.port) as c:
                c.close_wait = 0.1
                c.submit("hold 300")
                raise KeyError("the caller's own failure")
        self.assertTrue(answers_again(self.host.port, timeout=5))

    def test_collect_takes_a_result_another_connection_left(self):
        script = "after 200; echo_str v {it's '>\n here}"
        leave_result_behind(self.host.port, script)
        with uc.Client(port=self.host.port, timeout=0.5) as c:
            with self.assertRaises(uc.ClientTimeout) as caught:
                c.run("cell_count")
            self.assertIn("Client.collect() or python3 -m ulvo_client --collect takes it",
                          str(caught.exception))
        with uc.Client(port=self.host.port) as c:
            result = c.collect(10)
            self.assertEqual(result.command, script)
            self.assertEqual(result.elements, [E("v", "str", "it's '>\n here")])
            self.assertEqual(c.run("cell_count")["cells"], 5)
            c.submit("echo_int n 7")
            self.assertEqual(c.collect(10)["n"], 7, "its own command, as wait() does")

    def test_collect_raises_for_a_failed_script_with_check(self):
        leave_result_behind(self.host.port, "report_then_fail")
        with uc.Client(port=self.host.port) as c:
            with self.assertRaises(uc.EvalError) as caught:
                c.collect(10, check=True)
            self.assertEqual(caught.exception.result.elements, [E("before", "str", "reported")])

    def test_cli_collect(self):
        leave_result_behind(self.host.port, "hold 100")
        import subprocess
        from hostproc import CLIENT_DIR
        env = dict(os.environ, PYTHONPATH=CLIENT_DIR)
        done = subprocess.run([sys.executable, "-m", "ulvo_client", "--port", str(self.host.port), "--collect"],
                              env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout), (0, "held (int) = 100\n"), done.stderr)

    def test_sixty_four_bit_integers_are_exact(self):
        with uc.Client(port=self.host.port) as c:
            result = c.run("echo_int max 9223372036854775807; echo_int min -9223372036854775808; "
                           "echo_int big 4294967295")
            self.assertEqual(result.elements, [E("max", "int", 2**63 - 1), E("min", "int", -2**63),
                                               E("big", "int", 4294967295)])
            failed = c.run("echo_int n 9223372036854775808")
            self.assertEqual(failed.error, "integer value outside the 64-bit range "
                                           "-9223372036854775808 to 9223372036854775807")


class ManyHostsTest(unittest.TestCase):
    def test_run_on_hosts_with_one_down(self):
        with HostProcess() as first, HostProcess() as second:
            down = closed_port()
            addresses = ["127.0.0.1:%d" % first.port, ("127.0.0.1", second.port), "127.0.0.1:%d" % down]
            results = uc.run_on_hosts(addresses, "cell_count", timeout=5)
            self.assertEqual(list(results), ["127.0.0.1:%d" % p for p in (first.port, second.port, down)])
            for port in (first.port, second.port):
                self.assertEqual(results["127.0.0.1:%d" % port].elements, [E("cells", "int", 5)])
            self.assertIsInstance(results["127.0.0.1:%d" % down], uc.UlvoConnectionError)

            noblock = uc.run_on_hosts(["127.0.0.1"], "hold 50", port=first.port, noblock=True)
            self.assertEqual(noblock["127.0.0.1:%d" % first.port]["held"], 50, "a plain host takes port")

    def test_hosts_run_at_the_same_time(self):
        # Each host leaves a marker and waits (at most 5 s) until all three
        # have: only hosts that run at once all see three.
        import tempfile
        with tempfile.TemporaryDirectory() as folder, HostProcess() as a, HostProcess() as b, \
                HostProcess() as c:
            script = ("close [open [file join {%s} [pid]] w]; "
                      "for {set i 0} {$i < 250 && [llength [glob -directory {%s} *]] < 3} {incr i} {after 20}; "
                      "echo_int met [llength [glob -directory {%s} *]]") % (folder, folder, folder)
            results = uc.run_on_hosts(["127.0.0.1:%d" % h.port for h in (a, b, c)], script, timeout=20)
            self.assertEqual([r["met"] for r in results.values()], [3, 3, 3], results)

if __name__ == "__main__":
    unittest.main()
