"""pip install of clients/python, as a user does it, offline (no index): into
a plain virtual environment (its own pip, no setuptools or wheel to count
on), with build isolation and without, editable, and from the sdist; with
the first python3 on PATH and with Debian's /usr/bin/python3 (a kind that
is not there, or is the same interpreter, is skipped). Each installed module
and console script then runs against a real ulvo-host, and pip uninstall
takes them away again.

    python3 pip_install.py   (ULVO_HOST names the host program)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
CLIENT_DIR = os.path.join(REPO, "clients", "python")
sys.path.insert(0, os.path.join(CLIENT_DIR, "tests"))

from hostproc import HostProcess, host_path  # noqa: E402

VENV_TIMEOUT = 180
PIP_TIMEOUT = 300
RUN_TIMEOUT = 60
WHERE = ("import importlib.metadata as m, ulvo_client; "
         "print(ulvo_client.__file__); print(m.version('ulvo-client'))")


def offline_env() -> dict:
    """No index, no find-links, no user configuration: nothing is fetched."""
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("PIP_") and key not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
               PYTHONDONTWRITEBYTECODE="1")
    return env


def interpreters() -> list:
    """(kind, the interpreter's real executable or None, why it is left out)."""
    found, seen = [], {}
    for kind, command in (("the first python3 on PATH", shutil.which("python3")),
                          ("Debian's python3", "/usr/bin/python3")):
        if not command or not os.access(command, os.X_OK):
            found.append((kind, None, "no %s" % kind))
            continue
        probe = subprocess.run(
            [command, "-c", "import sys, venv, ensurepip; assert sys.version_info >= (3, 8); print(sys.executable)"],
            env=offline_env(), capture_output=True, text=True, timeout=RUN_TIMEOUT)
        executable = probe.stdout.strip()
        if probe.returncode != 0 or not executable:
            found.append((kind, None, "%s (%s) is not Python 3.8 or later with venv and ensurepip: %s"
                          % (kind, command, probe.stderr.strip()[-300:])))
        elif os.path.realpath(executable) in seen:
            found.append((kind, None, "%s is %s" % (kind, seen[os.path.realpath(executable)])))
        else:
            seen[os.path.realpath(executable)] = kind
            found.append((kind, executable, ""))
    return found


class PipInstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        host_path()  # skips the whole test, before any install, without a host to run against
        cls._work = tempfile.TemporaryDirectory()
        cls.work = cls._work.name
        # pip builds in the folder it is given: a copy keeps the tree clean.
        cls.source = os.path.join(cls.work, "python")
        shutil.copytree(CLIENT_DIR, cls.source, ignore=shutil.ignore_patterns("tests", "__pycache__"))
        cls.env = offline_env()

    @classmethod
    def tearDownClass(cls):
        cls._work.cleanup()

    def run_ok(self, *command: str, timeout: float = RUN_TIMEOUT, cwd: str = "") -> str:
        done = subprocess.run(command, env=self.env, cwd=cwd or self.work, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)
        self.assertEqual(done.returncode, 0, "%s\n%s%s" % (" ".join(command), done.stdout, done.stderr))
        return done.stdout

    def sdist(self, python: str, name: str) -> str:
        """The sdist, built by the backend alone as a frontend would."""
        out = os.path.join(self.work, "sdist-" + name)
        os.mkdir(out)
        built = self.run_ok(python, "-c", "import sys; sys.path.insert(0, 'backend'); import ulvo_build; "
                                          "print(ulvo_build.build_sdist(sys.argv[1]))", out, cwd=self.source)
        return os.path.join(out, built.strip())

    def test_install_run_uninstall(self):
        cases = (
            ("with build isolation", lambda python, name: [self.source], "site"),
            ("without build isolation", lambda python, name: ["--no-build-isolation", self.source], "site"),
            ("editable", lambda python, name: ["--editable", self.source], "source"),
            ("from the sdist", lambda python, name: [self.sdist(python, name)], "site"),
        )
        for number, (kind, interpreter, missing) in enumerate(interpreters()):
            for case, (how, arguments, imported_from) in enumerate(cases):
                with self.subTest(python=kind, install=how):
                    if not interpreter:
                        self.skipTest(missing)
                    self.install_run_uninstall(interpreter, "%d-%d" % (number, case), arguments, imported_from)

    def install_run_uninstall(self, interpreter: str, name: str, arguments, imported_from: str) -> None:
        venv = os.path.join(self.work, "venv-" + name)
        self.run_ok(interpreter, "-m", "venv", venv, timeout=VENV_TIMEOUT)
        python = os.path.join(venv, "bin", "python")
        script = os.path.join(venv, "bin", "ulvo-client-py")
        self.run_ok(python, "-m", "pip", "install", *arguments(python, name), timeout=PIP_TIMEOUT)

        module, version = self.run_ok(python, "-c", WHERE).split()
        expected = os.path.join(self.source, "ulvo_client.py") if imported_from == "source" else venv
        self.assertTrue(module.startswith(expected), "imported %s, not from %s" % (module, expected))
        self.assertEqual(version, "1.0.0")
        self.assertTrue(self.run_ok(script, "--help").startswith("usage: ulvo-client-py"))
        with HostProcess() as host:
            self.assertEqual(self.run_ok(script, "--port", str(host.port), "cell_count"), "cells (int) = 5\n")

        # pip removes what RECORD lists: all of it, the .pth of an editable install too.
        self.run_ok(python, "-m", "pip", "uninstall", "--yes", "ulvo-client", timeout=PIP_TIMEOUT)
        gone = subprocess.run([python, "-c", "import ulvo_client"], env=self.env, cwd=self.work,
                              capture_output=True, timeout=RUN_TIMEOUT)
        self.assertNotEqual(gone.returncode, 0, "ulvo_client still imports after pip uninstall")
        self.assertFalse(os.path.exists(script), "the console script is left after pip uninstall")
        self.assertEqual(self.run_ok(python, "-c", "import glob, site; print(glob.glob(site.getsitepackages()[0]"
                                                   " + '/*ulvo_client*'))"), "[]\n")
        shutil.rmtree(venv)


if __name__ == "__main__":
    unittest.main()
