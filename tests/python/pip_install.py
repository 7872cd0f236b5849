"""pip install of clients/python, as a user does it, offline: into a fresh
virtual environment (which sees the interpreter's own setuptools and wheel),
from a copy of the folder (pip builds in the folder it is given). Then the
installed module and console script run against a real ulvo-host.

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

from hostproc import HostProcess  # noqa: E402


def offline_env() -> dict:
    """No index, no find-links, no user configuration: nothing is fetched."""
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("PIP_") and key not in ("PYTHONPATH", "PYTHONHOME")}
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    return env


class PipInstallTest(unittest.TestCase):
    def test_install_then_run(self):
        with tempfile.TemporaryDirectory() as work:
            source = os.path.join(work, "python")
            shutil.copytree(CLIENT_DIR, source, ignore=shutil.ignore_patterns("tests", "__pycache__", "build",
                                                                              "*.egg-info"))
            venv = os.path.join(work, "venv")
            env = offline_env()
            subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", venv],
                           check=True, env=env, timeout=120)
            python = os.path.join(venv, "bin", "python")
            install = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-deps", source],
                                     env=env, cwd=work, capture_output=True, text=True, timeout=300)
            self.assertEqual(install.returncode, 0, install.stdout + install.stderr)

            where = subprocess.run([python, "-c", "import ulvo_client; print(ulvo_client.__file__)"],
                                   env=env, cwd=work, capture_output=True, text=True, timeout=60)
            self.assertTrue(where.stdout.startswith(venv), "imported from %r, not the environment" % where.stdout)

            with HostProcess() as host:
                script = os.path.join(venv, "bin", "ulvo-client-py")
                done = subprocess.run([script, "--port", str(host.port), "cell_count"], env=env, cwd=work,
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual((done.returncode, done.stdout), (0, "cells (int) = 5\n"), done.stderr)
                helped = subprocess.run([script, "--help"], env=env, cwd=work, capture_output=True, text=True,
                                        timeout=60)
                self.assertTrue(helped.stdout.startswith("usage: ulvo-client-py"), helped.stdout)


if __name__ == "__main__":
    unittest.main()
