"""A Jupyter kernel that attaches a notebook to a running QorSocketApi host.

Each cell is a Tcl script evaluated in the host's interpreter as a session
job: what it writes to stdout and stderr streams into the cell as it is
written, its Tcl result is the cell's value, the elements its host commands
report show as a table, and a failure shows the Tcl stack.  Interrupting the
kernel cancels the running job.

    ulvo-kernel install --host H --port P --name N [--user | --prefix DIR]

writes the kernel's entry (kernels/N/kernel.json below the Jupyter data folder,
which JUPYTER_DATA_DIR chooses, or below DIR/share/jupyter); Jupyter then
starts the kernel as

    python3 ulvo_kernel.py run --host H --port P -f CONNECTION_FILE

The kernel needs ipykernel and jupyter_client (Debian: python3-ipykernel,
python3-jupyter-client); the client module ulvo_client sits beside this one.
"""

import argparse
import html
import json
import os
import re
import signal
import sys
import tempfile
import traceback
from typing import List, Optional, Tuple

import ulvo_client as uc

__version__ = "1.0.0"

# How long a connection attempt may take before the cell says the host is not there.
CONNECT_TIMEOUT = 5.0
# How often the wait for a cell's job looks whether the notebook interrupted
# it (the wait is repeated while the job runs, so a cell runs as long as it needs).
INTERRUPT_CHECK = 0.2
# How long an interrupted cell waits for the host to answer the cancel.
CANCEL_TIMEOUT = 30.0
# How long the completion and is_complete scripts may take.
QUERY_TIMEOUT = 5.0

# Kernel names Jupyter accepts.
_KERNEL_NAME = re.compile(r"^[A-Za-z0-9._-]+$")
# The word being completed: an optional "$", then command, namespace or variable characters.
_COMPLETION_WORD = re.compile(r"\$?[A-Za-z0-9_:.]*$")

# The exception names of a failed cell, by the job's status.
_ENAMES = {"error": "TclError", "cancelled": "JobCancelled", "timeout": "JobTimeout"}

# Lists the interpreter's names that start with a prefix, for completion:
# variables (for a "$" word), else commands (procs among them) and
# namespaces (written with a trailing "::").  Evaluated at the global level,
# where the cells run.  Reports them as the list element "matches".
_COMPLETION_SCRIPT = r"""apply {{prefix variables} {
    set pattern [string map {\\ \\\\ * \\* ? \\? [ \\[ ] \\]} $prefix]*
    set found {}
    if {$variables} {
        set found [uplevel #0 [list info vars $pattern]]
    } else {
        set found [uplevel #0 [list info commands $pattern]]
        set parent [namespace qualifiers $prefix]
        if {$parent eq "" && [string match ::* $prefix]} { set parent :: }
        if {[namespace exists ::$parent]} {
            set tail [string map {\\ \\\\ * \\* ? \\? [ \\[ ] \\]} [namespace tail $prefix]]*
            foreach child [namespace children ::$parent $tail] { lappend found $child\:: }
        }
    }
    # Qualified names come back from the global namespace down: as typed, a
    # relative prefix stays relative.
    set matches {}
    foreach name $found {
        if {![string match ::* $prefix] && [string match ::* $name]} { set name [string range $name 2 end] }
        lappend matches $name
    }
    qorsocketapi::result list matches [lsort -unique $matches]
    return
}}"""


# ---------------------------------------------------------------------------
# Tcl text
# ---------------------------------------------------------------------------
def tcl_word(text: str) -> str:
    """text as one Tcl word that stands for exactly text, with every
    character the parser would act on escaped by a backslash (so that
    unbalanced braces or brackets need no care)."""
    out = []
    for char in text:
        if char == "\n":
            out.append("\\n")
        elif char == "\r":
            out.append("\\r")
        elif char == "\t":
            out.append("\\t")
        elif char in '\\{}[]$"; #':
            out.append("\\" + char)
        else:
            out.append(char)
    return "".join(out) if out else "{}"


def tcl_list(entries: List[str]) -> str:
    """entries as a Tcl list, for showing a list element in plain text."""
    words = []
    for entry in entries:
        if entry and re.fullmatch(r"[^\s{}\[\]\"\\$;]+", entry):
            words.append(entry)
        elif "{" not in entry and "}" not in entry and "\\" not in entry:
            words.append("{" + entry + "}")
        else:
            words.append(tcl_word(entry))
    return " ".join(words)


def next_indent(code: str) -> str:
    """The indent of the line after code: the last line's, four spaces more
    when that line opens more braces than it closes."""
    last = code.split("\n")[-1] if code else ""
    indent = last[: len(last) - len(last.lstrip(" \t"))]
    if last.count("{") > last.count("}"):
        indent += "    "
    return indent


# ---------------------------------------------------------------------------
# What a cell shows
# ---------------------------------------------------------------------------
def element_text(element: uc.Element) -> str:
    if element.type == "list":
        return tcl_list(list(element.value))
    return str(element.value)


def elements_table(elements: List[uc.Element]) -> dict:
    """The reported elements as a table: a display_data bundle of text/plain
    (aligned columns) and text/html."""
    rows = [(e.name, e.type, element_text(e)) for e in elements]
    header = ("name", "type", "value")
    widths = [max(len(row[i]) for row in [header] + rows) for i in range(2)]
    plain = ["%-*s  %-*s  %s" % (widths[0], r[0], widths[1], r[1], r[2]) for r in [header] + rows]
    cells = "".join("<tr><td>%s</td><td>%s</td><td>%s</td></tr>" % tuple(html.escape(c) for c in r)
                    for r in rows)
    markup = ("<table><thead><tr><th>name</th><th>type</th><th>value</th></tr></thead>"
              "<tbody>%s</tbody></table>" % cells)
    return {"text/plain": "\n".join(line.rstrip() for line in plain), "text/html": markup}


def failure_parts(result: uc.Result) -> Tuple[str, str, List[str]]:
    """(ename, evalue, traceback) of a failed job: the message, and the Tcl
    stack (the job's -errorinfo) line by line."""
    try:
        result.check()
    except uc.EvalError as error:
        message, info = error.message, error.info or ""
    else:  # not reached: check() raises for every failed result
        message, info = str(result.error), ""
    lines = info.split("\n") if info else [message]
    return _ENAMES.get(result.status, "TclError"), message, lines


# ---------------------------------------------------------------------------
# The kernel
# ---------------------------------------------------------------------------
try:
    from ipykernel.kernelbase import Kernel
except ImportError:  # `install` needs no ipykernel; running the kernel does
    Kernel = None

if Kernel is not None:
    class UlvoKernel(Kernel):
        """Runs each cell as a job on the host given to run()."""

        implementation = "ulvo-kernel"
        implementation_version = __version__
        language = "tcl"
        # Both filled in by kernel_info, from the host.
        banner = ""
        language_info = {"name": "tcl"}
        # Set by run() before the kernel starts.
        ulvo_host = uc.DEFAULT_HOST
        ulvo_port = uc.DEFAULT_PORT

        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            # The connection to the host; None until a cell needs it, and
            # again after it broke. Used on the shell thread only.
            self._client: Optional[uc.Client] = None

        # -- the connection ------------------------------------------------
        @property
        def _where(self) -> str:
            return "%s:%s" % (self.ulvo_host, self.ulvo_port)

        def _connected(self) -> uc.Client:
            """The connection, opened again when there is none or the host
            closed it (a session's status request, answered at once even
            while a job runs, tells; so a host started again between two
            cells serves the second).  Raises UlvoError when the host is
            not there or refuses the kernel."""
            if self._client is not None and self._client.connected and self._client.in_session:
                try:
                    self._client.status(timeout=CONNECT_TIMEOUT)
                except uc.UlvoError:
                    self._drop()
            if self._client is None or not self._client.connected:
                self._drop()
                self._client = uc.Client(self.ulvo_host, self.ulvo_port, timeout=CONNECT_TIMEOUT,
                                         client_id="ulvo-kernel-%d" % os.getpid())
            return self._client

        def _drop(self) -> None:
            client, self._client = self._client, None
            if client is not None:
                try:
                    client.close()
                except uc.UlvoError:
                    pass

        def _unreachable(self, error: Exception) -> str:
            """One line that says why the host could not serve the cell."""
            text = " ".join(str(error).split()) or type(error).__name__
            return "ulvo-kernel: no service from the host at %s: %s" % (self._where, text)

        # -- kernel_info -----------------------------------------------------
        @property
        def kernel_info(self):
            info = super().kernel_info
            version, state = "", ""
            try:
                version = self._connected().host_tcl_version or ""
            except uc.UlvoError as error:
                state = " (" + self._unreachable(error) + ")"
            info["language_info"] = {"name": "tcl", "version": version, "mimetype": "text/x-tcl",
                                     "file_extension": ".tcl", "pygments_lexer": "tcl",
                                     "codemirror_mode": "tcl"}
            info["banner"] = "ulvo-kernel %s: Tcl %s on the host at %s%s" % (
                __version__, version or "(version unknown)", self._where, state)
            return info

        # -- execute -----------------------------------------------------------
        def _send(self, kind: str, content: dict) -> None:
            self.send_response(self.iopub_socket, kind, content)

        def _error(self, ename: str, evalue: str, traceback: List[str]) -> dict:
            self._send("error", {"ename": ename, "evalue": evalue, "traceback": traceback})
            return {"status": "error", "execution_count": self.execution_count,
                    "ename": ename, "evalue": evalue, "traceback": traceback}

        def _run_job(self, code: str, on_output) -> uc.Result:
            """Runs the cell as a job and returns its result.  The notebook's
            interrupt (SIGINT) cancels the job; the result is then the job's
            cancelled result.

            The interrupt only sets a flag that the wait looks at every
            INTERRUPT_CHECK seconds: a KeyboardInterrupt raised wherever the
            client happens to be could fall between its read of a packet and
            its handling, and lose the packet (the job's output, or the
            answer that the cancel then waits for)."""
            interrupted = []
            previous = signal.signal(signal.SIGINT, lambda signum, frame: interrupted.append(signum))
            try:
                client = self._connected()
                if interrupted:  # before anything was sent: nothing runs on the host
                    return uc.Result(code, [], "The job was cancelled.", status="cancelled")
                job = client.submit(code, on_output=on_output)
                while not interrupted:
                    try:
                        return job.wait(timeout=INTERRUPT_CHECK)
                    except uc.ClientTimeout as error:
                        if error.closed:
                            raise
                return job.cancel(timeout=CANCEL_TIMEOUT)
            finally:
                signal.signal(signal.SIGINT, previous)

        def do_execute(self, code, silent, store_history=True, user_expressions=None,
                       allow_stdin=False):
            if not code.strip():
                return {"status": "ok", "execution_count": self.execution_count,
                        "payload": [], "user_expressions": {}}

            def on_output(stream: str, text: str) -> None:
                if not silent:
                    self._send("stream", {"name": stream, "text": text})

            try:
                result = self._run_job(code, on_output)
            except uc.UlvoError as error:
                self._drop()
                return self._error(type(error).__name__, self._unreachable(error),
                                   [self._unreachable(error)])
            except KeyboardInterrupt:
                # Interrupted outside the job's wait (which takes the interrupt itself).
                return self._error("KeyboardInterrupt", "interrupted", ["KeyboardInterrupt"])
            except Exception as error:  # a fault of the kernel's own: the cell still gets its reply
                self._drop()
                return self._error(type(error).__name__, str(error),
                                   traceback.format_exception(type(error), error, error.__traceback__))

            if result.elements and not silent:
                self._send("display_data", {"data": elements_table(result.elements), "metadata": {}})
            if not result.ok:
                return self._error(*failure_parts(result))
            value = result.value
            if value and not silent:
                self._send("execute_result", {"execution_count": self.execution_count,
                                              "data": {"text/plain": value}, "metadata": {}})
            return {"status": "ok", "execution_count": self.execution_count,
                    "payload": [], "user_expressions": {}}

        # -- completion and is_complete -------------------------------------
        def _query(self, script: str) -> Optional[uc.Result]:
            """Evaluates a helper script on the host; None when the host
            cannot serve it (the cell that follows will say why)."""
            try:
                result = self._connected().run(script, timeout=QUERY_TIMEOUT)
            except uc.UlvoError:
                self._drop()
                return None
            return result if result.ok else None

        def do_complete(self, code, cursor_pos):
            word = _COMPLETION_WORD.search(code[:cursor_pos]).group(0)
            start = cursor_pos - len(word)
            reply = {"status": "ok", "matches": [], "cursor_start": start,
                     "cursor_end": cursor_pos, "metadata": {}}
            variables = word.startswith("$")
            prefix = word[1:] if variables else word
            if not prefix and not variables:
                return reply
            result = self._query("%s %s %d" % (_COMPLETION_SCRIPT, tcl_word(prefix), variables))
            if result is not None:
                matches = result.get("matches", [])
                reply["matches"] = ["$" + m for m in matches] if variables else list(matches)
            return reply

        def do_is_complete(self, code):
            if not code.strip():
                return {"status": "complete"}
            result = self._query("qorsocketapi::result int complete [info complete %s]"
                                 % tcl_word(code))
            if result is None or "complete" not in result:
                return {"status": "unknown"}
            if result["complete"]:
                return {"status": "complete"}
            return {"status": "incomplete", "indent": next_indent(code)}

        def do_shutdown(self, restart):
            self._drop()
            return {"status": "ok", "restart": restart}


# ---------------------------------------------------------------------------
# Command line
# ---------------------------------------------------------------------------
def kernel_json(host: str, port: int) -> dict:
    """The kernel.json that starts this module's kernel on host:port."""
    return {
        "argv": [sys.executable, os.path.abspath(__file__), "run", "--host", host,
                 "--port", str(port), "-f", "{connection_file}"],
        "display_name": "Tcl on %s:%d" % (host, port),
        "language": "tcl",
        "interrupt_mode": "signal",
        "metadata": {"ulvo_host": host, "ulvo_port": port},
    }


def install(host: str, port: int, name: str, user: bool, prefix: Optional[str]) -> str:
    """Writes the kernel's entry (kernel.json); returns the folder it went to."""
    from jupyter_client.kernelspec import KernelSpecManager
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "kernel.json"), "w", encoding="utf-8") as out:
            json.dump(kernel_json(host, port), out, indent=1)
            out.write("\n")
        return KernelSpecManager().install_kernel_spec(folder, name, user=user and prefix is None,
                                                       prefix=prefix, replace=True)


def _port(text: str) -> int:
    port = int(text)
    if not 0 < port < 65536:
        raise argparse.ArgumentTypeError("a port is a number from 1 to 65535")
    return port


def _name(text: str) -> str:
    if not _KERNEL_NAME.match(text):
        raise argparse.ArgumentTypeError("a kernel name holds only letters, digits, '.', '_' and '-'")
    return text


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="ulvo-kernel",
                                     description="Jupyter kernel that runs cells on a QorSocketApi host.")
    parser.add_argument("--version", action="version", version="ulvo-kernel " + __version__)
    commands = parser.add_subparsers(dest="command", required=True)
    where = argparse.ArgumentParser(add_help=False)
    where.add_argument("--host", default=uc.DEFAULT_HOST, help="the host's address (default %(default)s)")
    where.add_argument("--port", type=_port, default=uc.DEFAULT_PORT, help="its port (default %(default)s)")
    setup = commands.add_parser("install", parents=[where], help="write a kernel entry (kernel.json) for a host")
    setup.add_argument("--name", type=_name, help="the kernel's name (default ulvo-HOST-PORT)")
    place = setup.add_mutually_exclusive_group()
    place.add_argument("--user", action="store_true",
                       help="below the user's Jupyter data folder (JUPYTER_DATA_DIR; the default)")
    place.add_argument("--prefix", help="below PREFIX/share/jupyter")
    start = commands.add_parser("run", parents=[where], help="run the kernel (Jupyter does this)")
    start.add_argument("-f", dest="connection_file", required=True, help="Jupyter's connection file")
    args = parser.parse_args(argv)

    if args.command == "install":
        name = args.name or re.sub(r"[^A-Za-z0-9._-]", "_", "ulvo-%s-%d" % (args.host, args.port))
        folder = install(args.host, args.port, name, True, args.prefix)
        print("Installed the kernel %s for %s:%d in %s" % (name, args.host, args.port, folder))
        return 0

    if Kernel is None:
        print("ulvo-kernel: the kernel needs ipykernel (Debian: python3-ipykernel)", file=sys.stderr)
        return 1
    from ipykernel.kernelapp import IPKernelApp
    UlvoKernel.ulvo_host = args.host
    UlvoKernel.ulvo_port = args.port
    IPKernelApp.launch_instance(argv=["-f", args.connection_file], kernel_class=UlvoKernel)
    return 0


if __name__ == "__main__":
    sys.exit(main())
