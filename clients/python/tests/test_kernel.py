"""The Jupyter kernel (ulvo_kernel), driven headless through jupyter_client
against a real ulvo-host over loopback: the kernel entry (kernel.json) that `ulvo-kernel
install` writes, then the messages the kernel sends back for each kind of
cell, completion, is_complete and an interrupt; a host that goes away and
comes back; and one `jupyter nbconvert --execute` of the example notebook.

Needs ipykernel and jupyter_client (Debian: python3-ipykernel,
python3-jupyter-client; nbconvert for the notebook), ULVO_HOST (the host
program) and ULVO_KERNEL (the launcher); CTest sets both.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import ulvo_client as uc
from hostproc import REPO_DIR, HostProcess, wait_until

try:
    import jupyter_client
    import ipykernel  # noqa: F401  (the kernel process imports it)
    MISSING = None
except ImportError as error:
    MISSING = "%s: install python3-ipykernel and python3-jupyter-client (%s)" % (error, sys.executable)

NOTEBOOK = os.path.join(REPO_DIR, "examples", "notebook", "attach.ipynb")
# Bounds every wait for the kernel: its start, and the messages of one request.
START_TIMEOUT = 60.0
REPLY_TIMEOUT = 30.0


def launcher() -> str:
    path = os.environ.get("ULVO_KERNEL", "")
    if not path or not os.path.isfile(path):
        raise unittest.SkipTest("set ULVO_KERNEL to the ulvo-kernel launcher (CTest's python_kernel sets it)")
    return path


def install_kernel(data_dir: str, name: str, port: int) -> dict:
    """Runs `ulvo-kernel install` into data_dir (JUPYTER_DATA_DIR); returns kernel.json."""
    env = dict(os.environ, JUPYTER_DATA_DIR=data_dir)
    subprocess.run([sys.executable, launcher(), "install", "--host", "127.0.0.1", "--port", str(port),
                    "--name", name], env=env, check=True, timeout=60, stdout=subprocess.DEVNULL)
    with open(os.path.join(data_dir, "kernels", name, "kernel.json"), encoding="utf-8") as entry:
        return json.load(entry)


def merged(outputs):
    """Adjacent stream messages of one stream as one, as a notebook shows them
    (the host may split a script's output into several packets)."""
    out = []
    for kind, content in outputs:
        if (kind == "stream" and out and out[-1][0] == "stream"
                and out[-1][1]["name"] == content["name"]):
            out[-1] = ("stream", {"name": content["name"], "text": out[-1][1]["text"] + content["text"]})
        else:
            out.append((kind, content))
    return out


class KernelRun:
    """One kernel of an installed entry, started by a KernelManager."""

    def __init__(self, name: str):
        self.manager = jupyter_client.KernelManager(kernel_name=name)
        self.manager.start_kernel()
        self.client = self.manager.client()
        self.client.start_channels()
        self.client.wait_for_ready(timeout=START_TIMEOUT)

    def stop(self) -> None:
        self.client.stop_channels()
        self.manager.shutdown_kernel(now=False)

    def reply(self, msg_id: str) -> dict:
        deadline = time.monotonic() + REPLY_TIMEOUT
        while True:
            reply = self.client.get_shell_msg(timeout=max(deadline - time.monotonic(), 0.1))
            if reply["parent_header"].get("msg_id") == msg_id:
                return reply["content"]

    def outputs(self, msg_id: str):
        """The iopub messages (type, content) of a request until the kernel is
        idle again (status and execute_input left out)."""
        found = []
        deadline = time.monotonic() + REPLY_TIMEOUT
        while True:
            message = self.client.get_iopub_msg(timeout=max(deadline - time.monotonic(), 0.1))
            if message["parent_header"].get("msg_id") != msg_id:
                continue
            kind, content = message["msg_type"], message["content"]
            if kind == "status":
                if content["execution_state"] == "idle":
                    return found
            elif kind != "execute_input":
                found.append((kind, content))

    def execute(self, code: str):
        """(reply content, merged iopub outputs) of one cell."""
        msg_id = self.client.execute(code)
        outputs = self.outputs(msg_id)
        return self.reply(msg_id), merged(outputs)

    def request(self, send, *args) -> dict:
        msg_id = send(*args)
        self.outputs(msg_id)
        return self.reply(msg_id)


class KernelTestCase(unittest.TestCase):
    """A host with the demo's and the tests' commands, a temporary
    JUPYTER_DATA_DIR with the kernel installed for it, and a kernel."""

    name = "ulvo-test"

    @classmethod
    def setUpClass(cls):
        if MISSING:
            raise unittest.SkipTest(MISSING)
        launcher()
        cls.data_dir = tempfile.mkdtemp(prefix="ulvo-kernel-")
        cls.saved_data_dir = os.environ.get("JUPYTER_DATA_DIR")
        os.environ["JUPYTER_DATA_DIR"] = cls.data_dir
        cls.host = HostProcess()
        try:
            cls.kernel_json = install_kernel(cls.data_dir, cls.name, cls.host.port)
            cls.kernel = KernelRun(cls.name)
        except BaseException:
            cls.host.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.kernel.stop()
        cls.host.stop()
        if cls.saved_data_dir is None:
            del os.environ["JUPYTER_DATA_DIR"]
        else:
            os.environ["JUPYTER_DATA_DIR"] = cls.saved_data_dir
        shutil.rmtree(cls.data_dir, ignore_errors=True)

    def ok(self, reply: dict) -> None:
        self.assertEqual(reply["status"], "ok", reply)


class KernelCellsTest(KernelTestCase):
    def test_the_entry_runs_this_kernel_on_the_host(self):
        port = str(self.host.port)
        self.assertEqual(self.kernel_json["argv"][2:], ["run", "--host", "127.0.0.1", "--port", port,
                                                 "-f", "{connection_file}"])
        self.assertTrue(self.kernel_json["argv"][1].endswith("ulvo_kernel.py"), self.kernel_json["argv"])
        self.assertEqual(self.kernel_json["display_name"], "Tcl on 127.0.0.1:" + port)
        self.assertEqual(self.kernel_json["language"], "tcl")
        self.assertEqual(self.kernel_json["interrupt_mode"], "signal")

    def test_kernel_info_names_the_hosts_tcl(self):
        reply = self.kernel.request(self.kernel.client.kernel_info)
        version = self.kernel.execute("info patchlevel")[1][0][1]["data"]["text/plain"]
        self.assertRegex(version, r"^8\.6\.\d+$")
        self.assertEqual(reply["language_info"]["name"], "tcl")
        self.assertEqual(reply["language_info"]["version"], version)
        self.assertEqual(reply["implementation"], "ulvo-kernel")
        self.assertEqual(reply["banner"], "ulvo-kernel 1.0.0: Tcl %s on the host at 127.0.0.1:%d"
                         % (version, self.host.port))

    def test_cells_show_output_value_and_elements(self):
        table_plain = ("name   type  value\n"
                       "n      int   5\n"
                       "names  list  a {b c}\n"
                       "s      str   x<y")
        table_html = ("<table><thead><tr><th>name</th><th>type</th><th>value</th></tr></thead><tbody>"
                      "<tr><td>n</td><td>int</td><td>5</td></tr>"
                      "<tr><td>names</td><td>list</td><td>a {b c}</td></tr>"
                      "<tr><td>s</td><td>str</td><td>x&lt;y</td></tr></tbody></table>")
        cases = [
            ("expr 1+2", [("execute_result", {"data": {"text/plain": "3"}, "metadata": {}})]),
            ("puts hi", [("stream", {"name": "stdout", "text": "hi\n"})]),
            ("puts stderr oops; puts out; set x {two words}",
             [("stream", {"name": "stderr", "text": "oops\n"}),
              ("stream", {"name": "stdout", "text": "out\n"}),
              ("execute_result", {"data": {"text/plain": "two words"}, "metadata": {}})]),
            ("set empty {}", []),
            ("   \n", []),
            ("qorsocketapi::result int n 5\nqorsocketapi::result list names {a {b c}}\n"
             "qorsocketapi::result str s {x<y}\nexpr {6*7}",
             [("display_data", {"data": {"text/plain": table_plain, "text/html": table_html},
                                "metadata": {}}),
              ("execute_result", {"data": {"text/plain": "42"}, "metadata": {}})]),
        ]
        for code, expected in cases:
            with self.subTest(code=code):
                reply, outputs = self.kernel.execute(code)
                self.ok(reply)
                for kind, content in outputs:
                    if kind == "execute_result":
                        self.assertEqual(content.pop("execution_count"), reply["execution_count"])
                self.assertEqual(outputs, expected)

    def test_an_error_shows_the_tcl_stack(self):
        self.ok(self.kernel.execute('proc fail_deep {} { error "deep failure" }')[0])
        reply, outputs = self.kernel.execute("puts before\nfail_deep")
        stack = ['deep failure', '    while executing', '"error "deep failure" "',
                 '    (procedure "fail_deep" line 1)', '    invoked from within', '"fail_deep"']
        self.assertEqual(reply["status"], "error")
        self.assertEqual((reply["ename"], reply["evalue"]), ("TclError", "deep failure"))
        self.assertEqual(reply["traceback"][:len(stack)], stack)
        self.assertEqual(outputs, [("stream", {"name": "stdout", "text": "before\n"}),
                                   ("error", {"ename": "TclError", "evalue": "deep failure",
                                              "traceback": reply["traceback"]})])
        # The stack is the job's whole -errorinfo, line by line.
        self.assertEqual(self.kernel.execute("set errorInfo")[1][0][1]["data"]["text/plain"].split("\n"),
                         reply["traceback"])

    def test_an_interrupt_cancels_the_job(self):
        msg_id = self.kernel.client.execute("puts started; while 1 {}")
        # The interrupt comes once the loop runs on the host, as the host's status tells.
        with uc.Client(port=self.host.port) as probe:
            self.assertTrue(wait_until(lambda: probe.status()["running"] is not None, REPLY_TIMEOUT))
        self.kernel.manager.interrupt_kernel()
        outputs = merged(self.kernel.outputs(msg_id))
        reply = self.kernel.reply(msg_id)
        self.assertEqual(reply["status"], "error")
        self.assertEqual((reply["ename"], reply["evalue"]), ("JobCancelled", "The job was cancelled."))
        self.assertEqual(outputs, [("stream", {"name": "stdout", "text": "started\n"}),
                                   ("error", {"ename": "JobCancelled", "evalue": "The job was cancelled.",
                                              "traceback": reply["traceback"]})])
        reply, outputs = self.kernel.execute("expr 2*3")
        self.ok(reply)
        self.assertEqual(outputs[0][1]["data"], {"text/plain": "6"})

    def test_completion_lists_the_interpreters_names(self):
        self.ok(self.kernel.execute("proc ulvo_probe_proc {} {}; set ulvo_probe_var 1\n"
                                    "namespace eval ::ulvo_probe_ns { proc inner {} {} }")[0])
        cases = [
            ("ulvo_probe_p", ["ulvo_probe_proc"], 0),
            ("set y $ulvo_probe_v", ["$ulvo_probe_var"], 6),
            ("ulvo_probe_n", ["ulvo_probe_ns::"], 0),
            ("ulvo_probe_ns::i", ["ulvo_probe_ns::inner"], 0),
            ("::ulvo_probe_ns::i", ["::ulvo_probe_ns::inner"], 0),
            ("puts [qorsocketapi::resu", ["qorsocketapi::result"], 6),
            ("no_such_prefix_", [], 0),
        ]
        for code, matches, start in cases:
            with self.subTest(code=code):
                reply = self.kernel.request(self.kernel.client.complete, code, len(code))
                self.assertEqual(reply, {"status": "ok", "matches": matches, "cursor_start": start,
                                         "cursor_end": len(code), "metadata": {}})
        # A prefix of built-in commands: every command of the host's Tcl that starts with it.
        reply = self.kernel.request(self.kernel.client.complete, "inf", 3)
        self.assertEqual(reply["matches"], ["info"])

    def test_is_complete_asks_the_host(self):
        cases = [
            ("proc p {", {"status": "incomplete", "indent": "    "}),
            ("proc p {} {\n    if {1} {", {"status": "incomplete", "indent": "        "}),
            ('puts "open', {"status": "incomplete", "indent": ""}),
            ("proc p {} {\n    return 1\n}\np", {"status": "complete"}),
            ("set x [expr {1 +", {"status": "incomplete", "indent": "    "}),
            ("", {"status": "complete"}),
        ]
        for code, expected in cases:
            with self.subTest(code=code):
                self.assertEqual(self.kernel.request(self.kernel.client.is_complete, code), expected)


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class KernelWithoutHostTest(unittest.TestCase):
    """A kernel whose host is not there yet: each cell says so in one line,
    and the kernel serves the cells once the host is up."""

    def setUp(self):
        if MISSING:
            self.skipTest(MISSING)
        launcher()
        self.data_dir = tempfile.mkdtemp(prefix="ulvo-kernel-")
        self.addCleanup(shutil.rmtree, self.data_dir, True)
        saved = os.environ.get("JUPYTER_DATA_DIR")
        os.environ["JUPYTER_DATA_DIR"] = self.data_dir
        self.addCleanup(lambda: os.environ.__setitem__("JUPYTER_DATA_DIR", saved) if saved is not None
                        else os.environ.pop("JUPYTER_DATA_DIR", None))

    def test_the_cell_says_why_and_the_kernel_reconnects(self):
        port = free_port()
        install_kernel(self.data_dir, "ulvo-later", port)
        kernel = KernelRun("ulvo-later")
        self.addCleanup(kernel.stop)
        reply, outputs = kernel.execute("expr 1+2")
        self.assertEqual(reply["status"], "error")
        self.assertEqual(reply["ename"], "UlvoConnectionError")
        self.assertEqual(len(reply["traceback"]), 1)
        line = reply["traceback"][0]
        self.assertTrue(line.startswith("ulvo-kernel: no service from the host at 127.0.0.1:%d: cannot connect"
                                        % port), line)
        self.assertEqual(outputs, [("error", {"ename": "UlvoConnectionError", "evalue": line,
                                              "traceback": [line]})])
        # Served once the host is up; by the next host on the port when it
        # was started again between two cells.
        for start in range(2):
            with HostProcess("--port", str(port)) as host:
                self.assertEqual(host.port, port)
                reply, outputs = kernel.execute("set started [incr started]")
                self.assertEqual(reply["status"], "ok", reply)
                self.assertEqual(outputs[0][1]["data"], {"text/plain": "1"})
        # The host went away with the kernel connected: the next cell says so.
        reply, outputs = kernel.execute("expr 1+2")
        self.assertEqual(reply["status"], "error")
        self.assertEqual(len(reply["traceback"]), 1, reply)
        self.assertIn("no service from the host at 127.0.0.1:%d" % port, reply["traceback"][0])


def joined(output: dict) -> dict:
    """A notebook file's output as the kernel sent it: texts that the file
    holds as lists of lines joined again, the execution count left out."""
    def text(value):
        return "".join(value) if isinstance(value, list) else value
    out = {k: text(v) for k, v in output.items() if k != "execution_count"}
    if "data" in out:
        out["data"] = {mime: text(v) for mime, v in out["data"].items()}
    return out


class NotebookTest(KernelTestCase):
    """examples/notebook/attach.ipynb executed by nbconvert with the kernel."""

    name = "ulvo-notebook"
    maxDiff = None

    def test_nbconvert_executes_the_example(self):
        nbconvert = shutil.which("jupyter-nbconvert")
        if nbconvert is None:
            self.skipTest("jupyter-nbconvert is not installed (Debian: jupyter-nbconvert)")
        out_dir = os.path.join(self.data_dir, "out")
        subprocess.run([sys.executable, nbconvert, "--to", "notebook", "--execute",
                        "--ExecutePreprocessor.kernel_name=" + self.name,
                        "--ExecutePreprocessor.timeout=60", "--output-dir", out_dir, NOTEBOOK],
                       check=True, timeout=240, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        with open(os.path.join(out_dir, "attach.ipynb"), encoding="utf-8") as executed:
            cells = [c for c in json.load(executed)["cells"] if c["cell_type"] == "code"]
        outputs = [[joined(o) for o in c["outputs"]] for c in cells]
        version = outputs[0][0]["data"]["text/plain"]
        self.assertRegex(version, r"^8\.6\.\d+$")
        self.assertEqual(outputs[1:], [
            [{"output_type": "stream", "name": "stdout", "text": "the demo has 5 cells\n"}],
            [{"output_type": "display_data", "metadata": {},
              "data": {"text/plain": "name   type  value\ncells  list  nand2_x1 nor2_x1",
                       "text/html": "<table><thead><tr><th>name</th><th>type</th><th>value</th></tr>"
                                    "</thead><tbody><tr><td>cells</td><td>list</td>"
                                    "<td>nand2_x1 nor2_x1</td></tr></tbody></table>"}},
             # qorsocketapi::result returns the value it reports: the proc's result.
             {"output_type": "execute_result", "metadata": {}, "data": {"text/plain": "nand2_x1 nor2_x1"}}],
            [{"output_type": "execute_result", "metadata": {}, "data": {"text/plain": "15"}}],
        ])


if __name__ == "__main__":
    unittest.main()
