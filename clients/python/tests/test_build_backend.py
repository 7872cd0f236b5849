"""backend/ulvo_build.py, the package's build backend: the wheel, editable
wheel and sdist it writes (a RECORD whose hashes match the files, the
metadata pyproject.toml declares), and the part of TOML it reads.

The hooks run as pip runs them: in a fresh interpreter, in the source tree."""

import base64
import csv
import email.parser
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

_HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT_DIR = os.path.dirname(_HERE)
BACKEND_DIR = os.path.join(CLIENT_DIR, "backend")
sys.path.insert(0, BACKEND_DIR)

import ulvo_build  # noqa: E402

DIST = "ulvo_client-1.0.0"
DIST_INFO = DIST + ".dist-info/"
DIST_INFO_FILES = {DIST_INFO + name for name in ("METADATA", "WHEEL", "entry_points.txt", "RECORD")}


def run_hook(source: str, hook: str, *args: str) -> str:
    """One hook, called the way pip calls it; what it returns."""
    program = ("import json, sys; sys.path.insert(0, 'backend'); import ulvo_build; "
               "print(getattr(ulvo_build, sys.argv[1])(*json.loads(sys.argv[2])))")
    done = subprocess.run([sys.executable, "-B", "-c", program, hook, json.dumps(args)], cwd=source,
                          capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("%s failed: %s" % (hook, done.stderr))
    return done.stdout.strip()


def wheel_contents(path: str) -> dict:
    with zipfile.ZipFile(path) as wheel:
        return {name: wheel.read(name) for name in wheel.namelist()}


def record_faults(contents: dict) -> list:
    """What is wrong with a wheel's RECORD against the wheel's files."""
    record_names = [name for name in contents if name.endswith(".dist-info/RECORD")]
    if len(record_names) != 1:
        return ["%d RECORD files" % len(record_names)]
    rows = list(csv.reader(io.StringIO(contents[record_names[0]].decode("utf-8"))))
    faults = []
    listed = [row[0] for row in rows]
    if sorted(listed) != sorted(contents):
        faults.append("RECORD lists %s, the wheel holds %s" % (sorted(listed), sorted(contents)))
    for name, digest, size in rows:
        if name == record_names[0]:
            if (digest, size) != ("", ""):
                faults.append("RECORD's own row has a hash or size")
            continue
        data = contents.get(name, b"")
        expected = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        if (digest, size) != (expected, str(len(data))):
            faults.append("%s: RECORD says %s %s, the file is %s %d" % (name, digest, size, expected, len(data)))
    return faults


class SourceCopy:
    """clients/python without its tests, in a temporary folder, to edit."""

    def __enter__(self) -> str:
        self._work = tempfile.TemporaryDirectory()
        self.source = os.path.join(self._work.name, "python")
        shutil.copytree(CLIENT_DIR, self.source, ignore=shutil.ignore_patterns("tests", "__pycache__"))
        return self.source

    def __exit__(self, *failure) -> None:
        self._work.cleanup()


class WheelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._out = tempfile.TemporaryDirectory()
        cls.out = cls._out.name
        cls.name = run_hook(CLIENT_DIR, "build_wheel", cls.out)
        cls.contents = wheel_contents(os.path.join(cls.out, cls.name))

    @classmethod
    def tearDownClass(cls):
        cls._out.cleanup()

    def test_name_and_files(self):
        self.assertEqual(self.name, DIST + "-py3-none-any.whl")
        self.assertEqual(set(self.contents), {"ulvo_client.py"} | DIST_INFO_FILES)
        with open(os.path.join(CLIENT_DIR, "ulvo_client.py"), "rb") as module:
            self.assertEqual(self.contents["ulvo_client.py"], module.read())

    def test_record_hashes_match_the_files(self):
        self.assertEqual(record_faults(self.contents), [])

    def test_record_check_sees_a_changed_file_and_a_missing_row(self):
        # The check above would catch a wheel whose RECORD went stale.
        changed = dict(self.contents, **{"ulvo_client.py": self.contents["ulvo_client.py"] + b"\n"})
        self.assertIn("ulvo_client.py: RECORD says", "".join(record_faults(changed)))
        extra = dict(self.contents, **{"stray.py": b""})
        self.assertIn("RECORD lists", "".join(record_faults(extra)))

    def test_metadata_wheel_and_entry_points(self):
        metadata = email.parser.Parser().parsestr(self.contents[DIST_INFO + "METADATA"].decode("utf-8"))
        self.assertEqual((metadata["Metadata-Version"], metadata["Name"], metadata["Version"]),
                         ("2.1", "ulvo-client", "1.0.0"))
        self.assertEqual(metadata["Requires-Python"], ">=3.8")
        self.assertEqual(metadata["Description-Content-Type"], "text/markdown")
        self.assertIsNone(metadata["Requires-Dist"])
        with open(os.path.join(CLIENT_DIR, "README.md"), encoding="utf-8") as readme:
            self.assertEqual(metadata.get_payload(), readme.read())
        self.assertEqual(self.contents[DIST_INFO + "WHEEL"].decode(),
                         "Wheel-Version: 1.0\nGenerator: %s\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
                         % ulvo_build.GENERATOR)
        self.assertEqual(self.contents[DIST_INFO + "entry_points.txt"].decode(),
                         "[console_scripts]\nulvo-client-py = ulvo_client:main_exit\n")

    def test_prepared_metadata_is_the_wheels(self):
        with tempfile.TemporaryDirectory() as out:
            self.assertEqual(run_hook(CLIENT_DIR, "prepare_metadata_for_build_wheel", out), DIST + ".dist-info")
            for name in DIST_INFO_FILES - {DIST_INFO + "RECORD"}:
                with open(os.path.join(out, name), "rb") as prepared:
                    self.assertEqual(prepared.read(), self.contents[name], name)

    def test_the_same_tree_builds_the_same_bytes(self):
        with tempfile.TemporaryDirectory() as out, open(os.path.join(self.out, self.name), "rb") as first:
            with open(os.path.join(out, run_hook(CLIENT_DIR, "build_wheel", out)), "rb") as second:
                self.assertEqual(first.read(), second.read())

    def test_no_build_requirements(self):
        for hook in ("get_requires_for_build_wheel", "get_requires_for_build_sdist",
                     "get_requires_for_build_editable"):
            with self.subTest(hook=hook):
                self.assertEqual(getattr(ulvo_build, hook)(), [])


class EditableAndSdistTest(unittest.TestCase):
    def test_editable_wheel_points_at_the_source(self):
        with tempfile.TemporaryDirectory() as out:
            contents = wheel_contents(os.path.join(out, run_hook(CLIENT_DIR, "build_editable", out)))
        pth = "__editable__.%s.pth" % DIST
        self.assertEqual(set(contents), {pth} | DIST_INFO_FILES)
        self.assertEqual(contents[pth].decode(), CLIENT_DIR + "\n")
        self.assertEqual(record_faults(contents), [])

    def test_sdist_holds_what_builds_the_same_wheel(self):
        with tempfile.TemporaryDirectory() as out:
            sdist = run_hook(CLIENT_DIR, "build_sdist", out)
            self.assertEqual(sdist, DIST + ".tar.gz")
            with tarfile.open(os.path.join(out, sdist)) as tar:
                self.assertEqual(sorted(tar.getnames()),
                                 sorted(DIST + "/" + name for name in (
                                     "PKG-INFO", "README.md", "backend/ulvo_build.py", "pyproject.toml",
                                     "ulvo_client.py")))
                tar.extractall(out, **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))
            unpacked = os.path.join(out, DIST)
            from_sdist = run_hook(unpacked, "build_wheel", out)
            with open(os.path.join(out, from_sdist), "rb") as wheel, \
                    open(os.path.join(unpacked, "PKG-INFO"), "rb") as pkg_info:
                rebuilt, metadata = wheel.read(), pkg_info.read()
            direct_out = os.path.join(out, "direct")
            os.mkdir(direct_out)
            with open(os.path.join(direct_out, run_hook(CLIENT_DIR, "build_wheel", direct_out)), "rb") as wheel:
                self.assertEqual(rebuilt, wheel.read())
            self.assertEqual(metadata, wheel_contents(os.path.join(out, from_sdist))[DIST_INFO + "METADATA"])

    def test_pyproject_the_backend_cannot_honour_is_refused(self):
        cases = (
            ("a [project] key it does not write", "[project]\n", "[project]\nlicense = \"MIT\"\n",
             "[project] license: the build backend"),
            ("no module", 'modules = ["ulvo_client"]', "modules = []", "names no module"),
            ("a pre-release version", 'version = "1.0.0"', 'version = "1.0.0rc1"', "plain release numbers"),
            ("a TOML form it does not read", 'modules = ["ulvo_client"]', "modules = { a = 1 }",
             "a value of a kind the backend does not read"),
        )
        for what, old, new, message in cases:
            with self.subTest(what), SourceCopy() as source, tempfile.TemporaryDirectory() as out:
                path = os.path.join(source, "pyproject.toml")
                with open(path, encoding="utf-8") as toml:
                    text = toml.read()
                self.assertIn(old, text)
                with open(path, "w", encoding="utf-8") as toml:
                    toml.write(text.replace(old, new, 1))
                with self.assertRaises(AssertionError) as failed:
                    run_hook(source, "build_wheel", out)
                self.assertIn(message, str(failed.exception))
                self.assertEqual(os.listdir(out), [])


class TomlTest(unittest.TestCase):
    def test_reads_pyproject_as_tomllib_does(self):
        try:
            import tomllib
        except ImportError:
            self.skipTest("tomllib arrives with Python 3.11")
        with open(os.path.join(CLIENT_DIR, "pyproject.toml"), encoding="utf-8") as toml:
            text = toml.read()
        self.assertEqual(ulvo_build.parse_toml(text), tomllib.loads(text))

    def test_the_forms_it_reads(self):
        cases = (
            ('a = "x"', {"a": "x"}),
            ("a = 'C:\\path'", {"a": "C:\\path"}),
            ('a = "q\\"\\\\\\t\\u00e9"  # comment', {"a": 'q"\\\t\u00e9'}),
            ('"quoted key" = 1\nb = -2\nc = true\nd = false', {"quoted key": 1, "b": -2, "c": True, "d": False}),
            ('a = [\n  "x",  # one\n  "y",\n]\nb = []', {"a": ["x", "y"], "b": []}),
            ('[t]\nk = 1\n[t.u]\nk = 2\n[v]\nw.x = "dotted"', {"t": {"k": 1, "u": {"k": 2}}, "v": {"w": {"x": "dotted"}}}),
            ('a = "# not a comment"', {"a": "# not a comment"}),
        )
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(ulvo_build.parse_toml(text), expected)

    def test_what_it_refuses_names_the_line(self):
        cases = (
            ('a = 1\na = 2', ":2: 'a' is defined twice"),
            ('a = 1.5', ":1: a value of a kind"),
            ('a = { b = 1 }', ":1: a value of a kind"),
            ('a = """x"""', ":1: multi-line strings"),
            ('\n\na = "open', ":3: a string does not end"),
            ('a = "x" "y"', ":1: unexpected text after a value"),
            ('[[t]]', ":1: arrays of tables"),
            ('a = ["x" "y"]', ":1: ',' or ']' was expected"),
            ('a = "\\q"', ":1: an unknown escape"),
            ('a = 1\n[a]', ":2: 'a' is not a table"),
        )
        for text, message in cases:
            with self.subTest(text=text), self.assertRaises(ulvo_build.TomlError) as failed:
                ulvo_build.parse_toml(text, "t.toml")
            self.assertIn("t.toml" + message, str(failed.exception))


if __name__ == "__main__":
    unittest.main()
