"""One fresh ulvo-host per scenario, for the client's tests.

The host binary comes from the environment variable ULVO_HOST (CTest sets
it).  The host listens on a free loopback port (--port 0); its stderr goes to
a file that a test may read for diagnosis.  Every wait here is bounded.
"""

import os
import select
import socket
import subprocess
import tempfile
import threading
import time
import unittest

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
CLIENT_DIR = os.path.dirname(TESTS_DIR)
REPO_DIR = os.path.dirname(os.path.dirname(CLIENT_DIR))
DEMO_SCRIPT = os.path.join(REPO_DIR, "examples", "demo.tcl")
REPORT_SCRIPT = os.path.join(TESTS_DIR, "scripts", "report.tcl")

# Generous, because the suite also runs under sanitizers.
START_TIMEOUT = 30.0
STOP_TIMEOUT = 15.0


def host_path() -> str:
    path = os.environ.get("ULVO_HOST", "")
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest("set ULVO_HOST to the ulvo-host program")
    return path


class HostProcess:
    """ulvo-host --port 0 [args] [scripts]; use as a context manager.
    sessions=False starts it with --no-sessions: a host that answers the
    session handshake as one without sessions (a version 1.0 host)."""

    def __init__(self, *args: str, scripts=(DEMO_SCRIPT, REPORT_SCRIPT), sessions: bool = True):
        self._stderr = tempfile.TemporaryFile()
        options = [] if sessions else ["--no-sessions"]
        self.proc = subprocess.Popen([host_path(), "--port", "0", *options, *args, *scripts],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self._stderr)
        self.port = self._read_port()

    def _read_port(self) -> int:
        deadline = time.monotonic() + START_TIMEOUT
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(left, 0))
            if not ready:
                self.stop()
                raise AssertionError("ulvo-host did not print its port in time")
            byte = os.read(self.proc.stdout.fileno(), 1)
            if not byte:
                reason = self.stderr_text()
                self.stop()
                raise AssertionError("ulvo-host exited before listening: %s" % reason)
            line += byte
        text = line.decode().strip()
        if not text.startswith("listening on 127.0.0.1:"):
            self.stop()
            raise AssertionError("unexpected first line %r" % text)
        return int(text.rsplit(":", 1)[1])

    def stderr_text(self) -> str:
        self._stderr.seek(0)
        return self._stderr.read().decode("utf-8", "replace")

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(STOP_TIMEOUT)
        self.proc.stdout.close()
        self._stderr.close()

    def __enter__(self) -> "HostProcess":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()


def V1HostProcess(*args: str, **options) -> HostProcess:
    """A host without sessions, for the cases that check what a version 1.0
    host does (a busy host that answers nothing, a result that waits for
    its Query), which a session changes; a Client finds that out and
    speaks version 1.0."""
    return HostProcess(*args, sessions=False, **options)


class RawConnection:
    """Bytes in, bytes out, for the steps a Client would not take."""

    def __init__(self, port: int, timeout: float = 5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def read_exactly(self, count: int, timeout: float = 5.0) -> bytes:
        """Reads count bytes, or fewer when the time or the stream ends first."""
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(count - len(data))
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
        return data

    def read_for(self, seconds: float) -> bytes:
        """Everything that arrives within seconds (b"" for no reply); the
        marker b"<EOF>" is appended when the host closes the connection."""
        data = b""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return data
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return data
            except ConnectionResetError:
                return data + b"<EOF>"
            if not chunk:
                return data + b"<EOF>"
            data += chunk

    def exchange(self, request: bytes, expected: bytes, timeout: float = 5.0) -> bytes:
        self.send(request)
        return self.read_exactly(len(expected), timeout)

    def close(self) -> None:
        self.sock.close()

    def __enter__(self) -> "RawConnection":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def wait_until(condition, timeout: float, pause: float = 0.02) -> bool:
    """Polls condition until it is true or timeout seconds pass."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(pause)
    return condition()


def answers_again(port: int, timeout: float = 20) -> bool:
    """True once the host on port runs a fresh client's command again (the
    demo's cell_count), within timeout seconds: it is idle, not still busy
    with a command nobody collected."""
    import ulvo_client as uc  # the tests put the client's folder on sys.path

    def answers() -> bool:
        try:
            with uc.Client(port=port, timeout=0.3) as c:
                return c.run("cell_count")["cells"] == 5
        except uc.ClientTimeout:
            return False
    return wait_until(answers, timeout, pause=0.1)


class StandInHost:
    """A stand-in for a host, on a free loopback port: accepts one connection
    on a thread of its own and hands it to handle(conn), with a 10 s time-out
    on each read.  A subclass sets what handle needs before it calls this
    constructor, which starts the thread."""

    def __init__(self, accept_timeout: float = 10):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(accept_timeout)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(10)
            self.handle(conn)

    def handle(self, conn):
        raise NotImplementedError

    @staticmethod
    def read_requests(conn):
        """Each request the client sends, without its end tag, until it
        closes the connection."""
        data = b""
        while True:
            while b"</command>" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            request, data = data.split(b"</command>", 1)
            yield request

    def close(self, join_timeout: float = 15):
        self.listener.close()
        self.thread.join(join_timeout)
