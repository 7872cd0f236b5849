"""Replays every example of docs/protocol.md against a fresh ulvo-host and
compares the bytes: the protocol document must not drift from the host."""

import os
import re
import sys
import time
import unittest

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [_HERE, os.path.dirname(_HERE)]

from hostproc import DEMO_SCRIPT, REPO_DIR, HostProcess, RawConnection  # noqa: E402

DOC = os.path.join(REPO_DIR, "docs", "protocol.md")
NO_REPLY = "(no reply)"
CLOSED = "(connection closed)"
QUIET = 0.4          # how long "no reply" is listened for
QUERY = b"<command>Query</command>"
QUERY_ACK = b"<result type='ack' command='Query'></result>\r\n"
_LINE = re.compile(r"^(C|S)(\d*): ?(.*)$")
# In a reply, "…" stands for any text within one attribute value or element
# (an uptime, a port the system chose); a reply that holds one is read line
# by line, as session packets are.
ANY = "…".encode("utf-8")


def read_line(raw: RawConnection, limit: int = 1 << 20) -> bytes:
    """One packet: the bytes up to and including the next LF (or what came
    before the time or the stream ran out)."""
    line = b""
    while not line.endswith(b"\n") and len(line) < limit:
        byte = raw.read_exactly(1)
        if not byte:
            break
        line += byte
    return line


def pattern_of(expected: bytes) -> "re.Pattern[bytes]":
    return re.compile(b"[^'<>\n]*".join(re.escape(part) for part in expected.split(ANY)) + b"\\Z", re.S)


def unescape(text: str) -> bytes:
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            out.append({"r": "\r", "n": "\n", "t": "\t", "\\": "\\"}[text[i + 1]])
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out).encode("utf-8")


class Example:
    """One ```ulvo block: host options and steps (connection, request, reply).
    A reply is bytes, NO_REPLY or CLOSED.  A step's request is None when its
    bytes come unasked, after another connection's step."""

    def __init__(self, line_number: int, lines):
        self.line_number = line_number
        self.host_args = []
        self.steps = []
        for offset, line in enumerate(lines):
            if line.startswith("# host:"):
                if offset != 0:
                    raise ValueError("line %d: '# host:' must come first" % (line_number + offset))
                self.host_args = line[len("# host:"):].split()
                continue
            if line.startswith("#") or not line.strip():
                continue
            match = _LINE.match(line)
            if match is None:
                raise ValueError("line %d: not an example line: %r" % (line_number + offset, line))
            who, connection, text = match.group(1), int(match.group(2) or 1), match.group(3)
            if who == "C":
                self.steps.append([connection, unescape(text), []])
            else:
                if not self.steps:
                    raise ValueError("line %d: a reply must follow a request" % (line_number + offset))
                if self.steps[-1][0] != connection:
                    # What a request on this connection brings in the end,
                    # once another connection's step has let it happen.
                    self.steps.append([connection, None, []])
                self.steps[-1][2].append(text if text in (NO_REPLY, CLOSED) else unescape(text))


def examples_in(path: str):
    with open(path, encoding="utf-8") as doc:
        lines = doc.read().split("\n")
    found, block, start = [], None, 0
    for number, line in enumerate(lines, 1):
        if block is None and line.strip() == "```ulvo":
            block, start = [], number + 1
        elif block is not None and line.strip() == "```":
            found.append(Example(start, block))
            block = None
        elif block is not None:
            block.append(line)
    return found


class ProtocolDocTest(unittest.TestCase):
    def test_examples_are_well_formed(self):
        examples = examples_in(DOC)
        self.assertTrue(examples, "no ```ulvo blocks found")
        for example in examples:
            with self.subTest(line=example.line_number):
                self.assertTrue(example.steps)
                self.assertTrue(all(step[2] for step in example.steps), "a request without its reply")

    def test_examples_replay_byte_for_byte(self):
        for example in examples_in(DOC):
            with self.subTest(line=example.line_number):
                with HostProcess(*example.host_args, scripts=(DEMO_SCRIPT,)) as host:
                    self.replay(host, example)

    def poll_until_result(self, raw: RawConnection, length: int) -> bytes:
        """The example shows the Query that brings the result; a client
        polls until then.  Returns the reply that is not the Query ack."""
        kind = len("<result type='ack")
        for _ in range(200):
            head = raw.read_exactly(kind)
            if head != QUERY_ACK[:kind]:
                return head + raw.read_exactly(length - len(head))
            self.assertEqual(head + raw.read_exactly(len(QUERY_ACK) - kind), QUERY_ACK)
            time.sleep(0.05)
            raw.send(QUERY)
        self.fail("the command did not end within 200 polls")

    def replay(self, host: HostProcess, example: Example):
        connections = {}
        try:
            for connection, request, replies in example.steps:
                if connection not in connections:
                    connections[connection] = RawConnection(host.port)
                raw = connections[connection]
                where = "request %r on connection %d" % (request, connection)
                expected = b"".join(r for r in replies if isinstance(r, bytes))
                if request is not None:
                    raw.send(request)
                if ANY in expected:
                    got = b"".join(read_line(raw) for _ in range(expected.count(b"\n")))
                    self.assertRegex(got, pattern_of(expected), where)
                    continue
                if request == QUERY and expected and expected != QUERY_ACK:
                    got = self.poll_until_result(raw, len(expected))
                else:
                    got = raw.read_exactly(len(expected))
                self.assertEqual(got, expected, where)
                if replies[-1] == NO_REPLY:
                    self.assertEqual(raw.read_for(QUIET), b"", where)
                elif replies[-1] == CLOSED:
                    self.assertEqual(raw.read_for(5.0), b"<EOF>", where)
            for number, raw in connections.items():
                if example.steps[-1][0] == number and example.steps[-1][2][-1] == CLOSED:
                    continue
                self.assertEqual(raw.read_for(0.1), b"", "bytes left over on connection %d" % number)
        finally:
            for raw in connections.values():
                raw.close()


if __name__ == "__main__":
    unittest.main()
