"""What a host can cost the Python client: a job that writes far more output
than the client keeps (a real ulvo-host with --max-output 0), and a hostile
stand-in host that sends output without end, endless or merely long digits
where an integer belongs (version 1.0 and session), or a packet with a
million attributes.  Each call must fail cleanly within the client's limits
and time-out, with a short error message, and the client's memory must stay
bounded: every scenario runs its client in a child process of its own,
which reports how much its peak resident size grew."""

import json
import os
import subprocess
import sys
import time
import unittest

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [_HERE, os.path.dirname(_HERE)]

from hostproc import CLIENT_DIR, HostProcess, StandInHost  # noqa: E402
from test_parser import PLEQ_OK, VERSION_OK  # noqa: E402

MIB = 1 << 20
# Bounds of the checks, far from both the sound and the faulty figures: a
# bounded client grows by a few MiB over its limit, an unbounded one by
# hundreds; a prompt one fails in about its time-out, a slow one in minutes.
GROWTH_FACTOR = 4
PROMPT = 20.0
CHILD_TIMEOUT = 120
SHORT_MESSAGE = 1000

# The client's side of a scenario, in a child process: its settings in argv[1], the
# outcome as one JSON line on stdout.
CHILD = r"""
import json, sys, time
import ulvo_client as uc

def peak_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])

scenario = json.loads(sys.argv[1])
seen = [0]
def on_output(stream, text):
    seen[0] += len(text)
outcome = {}
limits = {name: scenario[name] for name in ("max_reply", "max_output") if name in scenario}
client = uc.Client(port=scenario["port"], client_id="t", timeout=scenario["timeout"], session=scenario["session"], **limits)
before = peak_kib()
started = time.monotonic()
try:
    callback = on_output if scenario.get("on_output") else None
    if scenario["call"] == "poll":
        client.submit(scenario["script"], on_output=callback)
        outcome["polls"] = [client.poll() is None for _ in range(3)]
    else:
        result = client.run(scenario["script"], on_output=callback)
        outcome.update(value=result.value, kept=len(result.output), dropped=result.dropped,
                       client_dropped=result.client_dropped, elements=len(result.elements))
except uc.UlvoError as exc:
    outcome.update(error=type(exc).__name__, message=str(exc), described=uc.describe_error(exc),
                   connected=client.connected)
outcome.update(seconds=time.monotonic() - started, growth_mib=(peak_kib() - before) / 1024.0, seen=seen[0])
print(json.dumps(outcome))
"""


def run_client(**scenario) -> dict:
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(scenario)], capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT, env=dict(os.environ, PYTHONPATH=CLIENT_DIR))
    if done.returncode != 0 or not done.stdout.strip():
        raise AssertionError("the client's process failed: %s" % done.stderr[-2000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def has_proc_status() -> bool:
    return os.path.exists("/proc/self/status")


@unittest.skipUnless(has_proc_status(), "needs /proc/self/status to measure the client's memory")
class LargeOutputTest(unittest.TestCase):
    # A job that writes 256 MiB, which the host (--max-output 0) sends whole.
    WRITTEN = 256 * MIB
    SCRIPT = ("set c [string repeat x %d]; for {set i 0} {$i < 256} {incr i} {puts $c}; set x done"
              % (MIB - 1))
    KEPT = 16 * MIB

    def test_output_is_handed_on_or_kept_up_to_the_limit(self):
        with HostProcess("--max-output", "0", scripts=()) as host:
            # (why, on_output, output the result keeps)
            for why, callback, kept in (("handed to on_output, not kept", True, 0),
                                        ("kept up to max_output, the rest counted", False, self.KEPT)):
                with self.subTest(case=why):
                    outcome = run_client(port=host.port, session=True, timeout=60, max_output=self.KEPT,
                                         script=self.SCRIPT, on_output=callback, call="run")
                    self.assertEqual(outcome.get("value"), "done", outcome)
                    self.assertEqual((outcome["kept"], outcome["seen"]),
                                     (kept, self.WRITTEN if callback else 0))
                    self.assertEqual((outcome["dropped"], outcome["client_dropped"]),
                                     (0, 0) if callback else (self.WRITTEN - kept,) * 2)
                    self.assertLess(outcome["growth_mib"], GROWTH_FACTOR * self.KEPT / MIB, outcome)


SESSION_OPEN = (b"<session version='2.0' client='t' tcl='8.6.13' "
                b"features='value output error jobs cancel deadline status progress'/>\n")
OUTPUT_PACKET = b"<output id='j1' stream='stdout'>" + b"x" * 65536 + b"</output>\n"
RESULT_OK = b"<result id='j1' run='1' status='ok'><value>v</value></result>\n"
V1_INT_OPENING = b"<result type='res' command='x'>\r\n<element name='n' valtype='int'>"
SESSION_INT_OPENING = b"<result id='j1' run='1' status='ok'><element name='n' valtype='int'>"
DIGITS = b"7" * 65536
LONG_DIGITS = 16 * MIB


def endless(first: bytes, piece: bytes):
    yield first
    while True:
        yield piece


class HostileHost(StandInHost):
    """Accepts one connection and answers its handshake as a host would,
    then its first script with the pieces of attack (an iterator), as fast
    as the client takes them, until the client closes the connection or a
    minute has passed."""

    def __init__(self, attack, session: bool = True):
        self.attack = attack
        self.session = session
        super().__init__(accept_timeout=CHILD_TIMEOUT)

    def handle(self, conn):
        try:
            requests = self.read_requests(conn)
            answers = [SESSION_OPEN] if self.session else [VERSION_OK, PLEQ_OK]
            for answer in answers:
                next(requests)
                conn.sendall(answer)
            request = next(requests)
            if b"type='submit'" in request:
                conn.sendall(b"<accepted id='j1' run='1'/>\n")
            deadline = time.monotonic() + 60
            for piece in self.attack:
                if time.monotonic() > deadline:
                    break
                conn.sendall(piece)
            # Hold the connection until the client lets it go.
            while time.monotonic() < deadline and conn.recv(65536):
                pass
        except (OSError, StopIteration):
            pass

    def close(self):
        super().close(join_timeout=70)


def million_attributes():
    yield (b"<output id='j1' stream='stdout' " + b" ".join(b"a%d='x'" % i for i in range(1000000))
           + b">hi</output>\n" + RESULT_OK)


@unittest.skipUnless(has_proc_status(), "needs /proc/self/status to measure the client's memory")
class HostileHostTest(unittest.TestCase):
    TIMEOUT = 3.0
    # (why, attack, session, client options, call, error expected (None: each
    # poll() says the job still runs), words its message holds, the most the
    # client's peak may grow in MiB)
    CASES = [
        ("endless output, kept up to max_output", lambda: endless(b"", OUTPUT_PACKET), True,
         dict(max_output=4 * MIB), "run", "ClientTimeout", "no result within", 32),
        ("endless output, handed to on_output", lambda: endless(b"", OUTPUT_PACKET), True,
         dict(max_output=4 * MIB, on_output=True), "run", "ClientTimeout", "no result within", 32),
        ("endless output while polling", lambda: endless(b"", OUTPUT_PACKET), True,
         dict(max_output=4 * MIB, max_reply=4 * MIB), "poll", None, None, 32),
        # The whole packet limit (256 MiB) is read: in time proportional to it.
        ("endless digits in a session, up to the packet limit", lambda: endless(SESSION_INT_OPENING, DIGITS),
         True, dict(), "run", "ProtocolError", "longer than the limit", 2 * 256),
        ("long digits in a session's result",
         lambda: iter([SESSION_INT_OPENING + b"7" * LONG_DIGITS + b"</element><value>v</value></result>\n"]),
         True, dict(), "run", "ProtocolError", "not a 64-bit integer", 8 * LONG_DIGITS // MIB),
        ("endless digits in version 1.0, up to the reply limit", lambda: endless(V1_INT_OPENING, DIGITS),
         False, dict(max_reply=8 * MIB), "run", "ProtocolError", "more digits than a 64-bit integer", 32),
        ("long digits in a version 1.0 result",
         lambda: iter([V1_INT_OPENING + b"7" * LONG_DIGITS + b"</element>\r\n</result>\r\n"]),
         False, dict(), "run", "ProtocolError", "more digits than a 64-bit integer", 8 * LONG_DIGITS // MIB),
        ("a packet of a million attributes", million_attributes, True, dict(), "run", "ProtocolError",
         "attributes", 64),
    ]

    def test_hostile_host_table(self):
        for why, attack, session, options, call, error, words, growth in self.CASES:
            with self.subTest(case=why):
                host = HostileHost(attack(), session)
                try:
                    outcome = run_client(port=host.port, session=session, timeout=self.TIMEOUT, script="x",
                                         call=call, **options)
                finally:
                    host.close()
                if error is None:
                    self.assertEqual(outcome.get("polls"), [True] * 3, outcome)
                else:
                    self.assertEqual(outcome.get("error"), error, outcome)
                    self.assertIn(words, outcome["message"])
                    self.assertLess(len(outcome["message"]), SHORT_MESSAGE)
                    self.assertLess(len(outcome["described"]), SHORT_MESSAGE)
                    if error == "ProtocolError":
                        self.assertFalse(outcome["connected"])
                self.assertLess(outcome["seconds"], PROMPT, outcome)
                self.assertLess(outcome["growth_mib"], growth, outcome)


if __name__ == "__main__":
    unittest.main()
