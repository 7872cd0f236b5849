"""python3 -m ulvo_client: what it prints and its exit status (0 success,
1 a script failed on the host, 2 connection or protocol failure)."""

import json
import os
import socket
import subprocess
import sys
import unittest

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [_HERE, os.path.dirname(_HERE)]

import ulvo_client as uc  # noqa: E402
# What a version 1.0 host does: these hosts offer no sessions.
from hostproc import CLIENT_DIR, V1HostProcess as HostProcess, answers_again  # noqa: E402


def run_cli(*args: str, timeout: float = 60):
    env = dict(os.environ, PYTHONPATH=CLIENT_DIR)
    return subprocess.run([sys.executable, "-m", "ulvo_client", *args], env=env, cwd="/",
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, text=True)


class CommandLineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = HostProcess()
        cls.port = str(cls.host.port)

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def test_readable_output_and_exit_status(self):
        # (why, options and scripts, exit status, stdout, text in stderr)
        cases = [
            ("an integer", ["cell_count"], 0, "cells (int) = 5\n", ""),
            ("a list, one entry a line", ["list_cells n*"], 0, "cells (list) =\n  nand2_x1\n  nor2_x1\n", ""),
            ("a script that reports nothing", ["set x 1"], 0, "", ""),
            ("several scripts, in order", ["echo_str s {a b}", "echo_list l {}"], 0,
             "s (str) = a b\nl (list) =\n", ""),
            ("non-blocking", ["--noblock", "hold 100"], 0, "held (int) = 100\n", ""),
            ("a failing script", ["report_then_fail"], 1, "before (str) = reported\n",
             "error: failed after reporting\n"),
            ("a failure does not stop the scripts after it", ["error one", "cell_count"], 1,
             "cells (int) = 5\n", "error: one\n"),
            ("a failing non-blocking script", ["--noblock", "error late"], 1, "", "error: late\n"),
            ("an own identifier", ["--id", "cli tool", "cell_count"], 0, "cells (int) = 5\n", ""),
        ]
        for why, args, status, stdout, stderr in cases:
            with self.subTest(case=why):
                done = run_cli("--port", self.port, *args)
                self.assertEqual((done.returncode, done.stdout), (status, stdout), done.stderr)
                self.assertIn(stderr, done.stderr)

    def test_json_output(self):
        done = run_cli("--port", self.port, "--json", "echo_str s {<a & 'b'> \u00e9}; echo_int i -3",
                       "echo_list l {x {}}")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual([json.loads(line) for line in done.stdout.splitlines()], [
            {"command": "echo_str s {<a & 'b'> \u00e9}; echo_int i -3", "error": None,
             "elements": [{"name": "s", "type": "str", "value": "<a & 'b'> \u00e9"},
                          {"name": "i", "type": "int", "value": -3}]},
            {"command": "echo_list l {x {}}", "error": None,
             "elements": [{"name": "l", "type": "list", "value": ["x", ""]}]},
        ])
        done = run_cli("--port", self.port, "--json", "--noblock", "report_then_fail")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(json.loads(done.stdout), {
            "command": "report_then_fail", "error": "failed after reporting",
            "elements": [{"name": "before", "type": "str", "value": "reported"}]})

    def test_busy_host_is_a_time_out(self):
        with uc.Client(port=self.host.port) as holder:
            holder.submit("hold 3000")
            done = run_cli("--port", self.port, "--timeout", "0.5", "cell_count")
            self.assertEqual((done.returncode, done.stdout), (2, ""))
            self.assertIn("no reply within 0.5s", done.stderr)
            holder.wait(20)

    def test_noblock_time_out_kills_the_command(self):
        done = run_cli("--port", self.port, "--noblock", "--timeout", "0.5", "hold 1500")
        self.assertEqual((done.returncode, done.stdout), (2, ""))
        self.assertIn("sent Kill", done.stderr)
        # Without the Kill the finished result would wait for a Query, and
        # the host would answer no command ever again.
        self.assertTrue(answers_again(self.host.port))

    def test_nothing_listening(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = str(probe.getsockname()[1])
        done = run_cli("--port", port, "--timeout", "5", "cell_count")
        self.assertEqual((done.returncode, done.stdout), (2, ""))
        self.assertIn("cannot connect to 127.0.0.1:%s" % port, done.stderr)

    def test_usage_error(self):
        done = run_cli()
        self.assertEqual(done.returncode, 2)
        self.assertIn("usage:", done.stderr)


if __name__ == "__main__":
    unittest.main()
