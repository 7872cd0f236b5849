"""The build backend of the ulvo-client package (PEP 517 and PEP 660).

pip builds the package with this module, from the source tree, using the
standard library only: no setuptools, no wheel, nothing fetched from an
index. So `pip install ./clients/python` works offline in a plain virtual
environment, with build isolation or without, on any Python 3.8 or later.

It reads pyproject.toml: the [project] table (the keys listed in
_PROJECT_KEYS; any other is refused, so that nothing is silently left out of
the metadata) and [tool.ulvo-build] modules, the top-level modules that the
wheel holds. It writes:

- a wheel: the modules, and NAME-VERSION.dist-info with METADATA, WHEEL,
  entry_points.txt (the console scripts) and RECORD (sha256 of each file);
- an editable wheel: a .pth file that puts the source tree on sys.path, so
  the source modules are the ones imported;
- an sdist: pyproject.toml, the readme, the modules, this backend and PKG-INFO,
  enough to build the same wheel again.

Archive entries carry the time in SOURCE_DATE_EPOCH (1980-01-01 without it),
so the same tree builds the same bytes.
"""

import base64
import csv
import gzip
import hashlib
import io
import os
import re
import tarfile
import time
import zipfile
from typing import Dict, List, Optional, Tuple

GENERATOR = "ulvo_build 1.0"
WHEEL_TAG = "py3-none-any"
_PROJECT_KEYS = ("name", "version", "description", "readme", "requires-python", "dependencies", "scripts")
_README_TYPES = {".md": "text/markdown", ".rst": "text/x-rst", ".txt": "text/plain"}
_ZIP_EPOCH = 315532800  # 1980-01-01, the earliest time a zip entry holds


# --- pyproject.toml ---------------------------------------------------------
#
# tomllib arrives with Python 3.11 only, so this reads the part of TOML that a
# pyproject.toml like ours uses: [tables], key = value with strings, integers,
# booleans and arrays of them (over several lines too), and comments. Anything
# else is an error that names the line, never a silent misreading.

class TomlError(ValueError):
    pass


_BARE_KEY = re.compile(r"[A-Za-z0-9_-]+")
_BASIC_ESCAPES = {'"': '"', "\\": "\\", "b": "\b", "t": "\t", "n": "\n", "f": "\f", "r": "\r"}


class _TomlReader:
    def __init__(self, text: str, where: str) -> None:
        self.text = text
        self.where = where
        self.pos = 0

    def fail(self, what: str) -> TomlError:
        line = self.text.count("\n", 0, self.pos) + 1
        return TomlError("%s:%d: %s (the build backend reads a subset of TOML)" % (self.where, line, what))

    def peek(self) -> str:
        return self.text[self.pos:self.pos + 1]

    def skip_blanks(self, newlines: bool) -> None:
        """Spaces and tabs; with newlines, also line ends and comments."""
        while self.pos < len(self.text):
            char = self.text[self.pos]
            if char in " \t" or (newlines and char in "\r\n"):
                self.pos += 1
            elif newlines and char == "#":
                end = self.text.find("\n", self.pos)
                self.pos = len(self.text) if end < 0 else end
            else:
                return

    def end_of_line(self) -> None:
        self.skip_blanks(newlines=False)
        if self.peek() == "#":
            end = self.text.find("\n", self.pos)
            self.pos = len(self.text) if end < 0 else end
        if self.peek() not in ("", "\n", "\r"):
            raise self.fail("unexpected text after a value")

    def key(self) -> List[str]:
        """A key, dotted or not: its parts."""
        parts = []
        while True:
            self.skip_blanks(newlines=False)
            if self.peek() in ('"', "'"):
                parts.append(self.string())
            else:
                bare = _BARE_KEY.match(self.text, self.pos)
                if not bare:
                    raise self.fail("a key was expected")
                parts.append(bare.group())
                self.pos = bare.end()
            self.skip_blanks(newlines=False)
            if self.peek() != ".":
                return parts
            self.pos += 1

    def string(self) -> str:
        quote = self.peek()
        if self.text.startswith(quote * 3, self.pos):
            raise self.fail("multi-line strings are not read")
        self.pos += 1
        out = []
        while True:
            char = self.peek()
            if char in ("", "\n"):
                raise self.fail("a string does not end on its line")
            self.pos += 1
            if char == quote:
                return "".join(out)
            if char == "\\" and quote == '"':
                out.append(self.escape())
            else:
                out.append(char)

    def escape(self) -> str:
        code = self.peek()
        self.pos += 1
        if code in _BASIC_ESCAPES:
            return _BASIC_ESCAPES[code]
        width = {"u": 4, "U": 8}.get(code)
        digits = self.text[self.pos:self.pos + width] if width else ""
        if not width or not re.fullmatch(r"[0-9A-Fa-f]+", digits) or len(digits) != width:
            raise self.fail("an unknown escape in a string")
        self.pos += width
        return chr(int(digits, 16))

    def value(self) -> object:
        char = self.peek()
        if char in ('"', "'"):
            return self.string()
        if char == "[":
            return self.array()
        word = re.compile(r"true|false|[+-]?[0-9]+(?![0-9A-Za-z_.:-])").match(self.text, self.pos)
        if not word:
            raise self.fail("a value of a kind the backend does not read")
        self.pos = word.end()
        if word.group() in ("true", "false"):
            return word.group() == "true"
        return int(word.group())

    def array(self) -> list:
        self.pos += 1
        items = []
        while True:
            self.skip_blanks(newlines=True)
            if self.peek() == "]":
                self.pos += 1
                return items
            items.append(self.value())
            self.skip_blanks(newlines=True)
            if self.peek() == ",":
                self.pos += 1
            elif self.peek() != "]":
                raise self.fail("',' or ']' was expected in an array")


def _assign(table: dict, path: List[str], value: object, reader: _TomlReader) -> None:
    for part in path[:-1]:
        table = table.setdefault(part, {})
        if not isinstance(table, dict):
            raise reader.fail("%r is not a table" % part)
    if path[-1] in table:
        raise reader.fail("%r is defined twice" % ".".join(path))
    table[path[-1]] = value


def parse_toml(text: str, where: str = "pyproject.toml") -> dict:
    """The document as dicts, lists, strings, integers and booleans."""
    reader = _TomlReader(text, where)
    document: dict = {}
    current = document
    while True:
        reader.skip_blanks(newlines=True)
        if reader.pos >= len(text):
            return document
        if reader.peek() == "[":
            if text.startswith("[[", reader.pos):
                raise reader.fail("arrays of tables are not read")
            reader.pos += 1
            path = reader.key()
            if reader.peek() != "]":
                raise reader.fail("']' was expected after a table name")
            reader.pos += 1
            current = document
            for part in path:
                current = current.setdefault(part, {})
                if not isinstance(current, dict):
                    raise reader.fail("%r is not a table" % part)
        else:
            path = reader.key()
            if reader.peek() != "=":
                raise reader.fail("'=' was expected after a key")
            reader.pos += 1
            reader.skip_blanks(newlines=False)
            _assign(current, path, reader.value(), reader)
        reader.end_of_line()


# --- the project ------------------------------------------------------------

def normalized_name(name: str) -> str:
    """The name as wheel and sdist file names spell it (PEP 503, then '_')."""
    return re.sub(r"[-_.]+", "_", name).lower()


class Project:
    """What pyproject.toml says of the package, checked."""

    def __init__(self, source: str) -> None:
        self.source = os.path.abspath(source)
        where = os.path.join(self.source, "pyproject.toml")
        with open(where, encoding="utf-8") as handle:
            document = parse_toml(handle.read(), where)
        project = document.get("project", {})
        unknown = sorted(set(project) - set(_PROJECT_KEYS))
        if unknown:
            raise ValueError("%s: [project] %s: the build backend (%s) does not write these into the metadata"
                             % (where, ", ".join(unknown), os.path.relpath(__file__, self.source)))
        self.name = self._text(project, "name", where)
        self.version = self._text(project, "version", where)
        if not re.fullmatch(r"[0-9]+(\.[0-9]+)*", self.version):
            raise ValueError("%s: version %r: only plain release numbers (1.2.3) are built" % (where, self.version))
        self.description = self._text(project, "description", where, "")
        self.requires_python = self._text(project, "requires-python", where, "")
        self.readme = self._text(project, "readme", where, "")
        self.dependencies = self._texts(project.get("dependencies", []), "dependencies", where)
        scripts = project.get("scripts", {})
        if not isinstance(scripts, dict):
            raise ValueError("%s: [project.scripts] must be a table" % where)
        self.scripts = [(name, self._text(scripts, name, where)) for name in scripts]
        tool = document.get("tool", {}).get("ulvo-build", {})
        self.modules = self._texts(tool.get("modules", []), "tool.ulvo-build.modules", where)
        if not self.modules:
            raise ValueError("%s: [tool.ulvo-build] modules names no module to package" % where)
        self.dist_name = "%s-%s" % (normalized_name(self.name), self.version)

    @staticmethod
    def _text(table: dict, key: str, where: str, default: Optional[str] = None) -> str:
        value = table.get(key, default)
        if not isinstance(value, str) or "\n" in value or "\r" in value:
            raise ValueError("%s: %s must be a one-line string" % (where, key))
        return value

    @staticmethod
    def _texts(value: object, key: str, where: str) -> List[str]:
        if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
            raise ValueError("%s: %s must be an array of strings" % (where, key))
        return list(value)

    def read(self, relative: str) -> bytes:
        with open(os.path.join(self.source, relative), "rb") as handle:
            return handle.read()

    def module_files(self) -> List[str]:
        return [module + ".py" for module in self.modules]

    def metadata(self) -> bytes:
        """METADATA (PKG-INFO in an sdist): core metadata 2.1."""
        fields = [("Metadata-Version", "2.1"), ("Name", self.name), ("Version", self.version)]
        if self.description:
            fields.append(("Summary", self.description))
        if self.requires_python:
            fields.append(("Requires-Python", self.requires_python))
        fields.extend(("Requires-Dist", requirement) for requirement in self.dependencies)
        body = ""
        if self.readme:
            kind = _README_TYPES.get(os.path.splitext(self.readme)[1].lower(), "text/plain")
            fields.append(("Description-Content-Type", kind))
            body = "\n" + self.read(self.readme).decode("utf-8")
        return ("".join("%s: %s\n" % field for field in fields) + body).encode("utf-8")

    def dist_info(self) -> List[Tuple[str, bytes]]:
        """The files of NAME-VERSION.dist-info, RECORD aside."""
        wheel = "Wheel-Version: 1.0\nGenerator: %s\nRoot-Is-Purelib: true\nTag: %s\n" % (GENERATOR, WHEEL_TAG)
        files = [("METADATA", self.metadata()), ("WHEEL", wheel.encode("ascii"))]
        if self.scripts:
            lines = ["[console_scripts]"] + ["%s = %s" % script for script in self.scripts]
            files.append(("entry_points.txt", ("\n".join(lines) + "\n").encode("utf-8")))
        return [("%s.dist-info/%s" % (self.dist_name, name), data) for name, data in files]


# --- archives ---------------------------------------------------------------

def _archive_time() -> int:
    return max(int(os.environ.get("SOURCE_DATE_EPOCH", _ZIP_EPOCH)), _ZIP_EPOCH)


def record_hash(data: bytes) -> str:
    """A RECORD hash: sha256=, then the digest in urlsafe base64 without padding."""
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode("ascii")


def _write_wheel(project: Project, wheel_directory: str, files: List[Tuple[str, bytes]]) -> str:
    """A wheel of files plus the dist-info, RECORD last; its base name."""
    files = files + project.dist_info()
    record_name = "%s.dist-info/RECORD" % project.dist_name
    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    for name, data in files:
        writer.writerow((name, record_hash(data), len(data)))
    writer.writerow((record_name, "", ""))
    files.append((record_name, record.getvalue().encode("utf-8")))

    basename = "%s-%s.whl" % (project.dist_name, WHEEL_TAG)
    stamp = time.gmtime(_archive_time())[:6]
    target = os.path.join(wheel_directory, basename)
    with zipfile.ZipFile(target + ".part", "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files:
            entry = zipfile.ZipInfo(name, stamp)
            entry.external_attr = 0o100644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    os.replace(target + ".part", target)
    return basename


def _write_metadata(project: Project, metadata_directory: str) -> str:
    for name, data in project.dist_info():
        path = os.path.join(metadata_directory, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as handle:
            handle.write(data)
    return project.dist_name + ".dist-info"


def _write_sdist(project: Project, sdist_directory: str) -> str:
    backend = os.path.relpath(os.path.abspath(__file__), project.source)
    if backend.startswith(os.pardir):
        raise ValueError("the build backend %s is outside the source tree %s" % (__file__, project.source))
    names = ["pyproject.toml"] + ([project.readme] if project.readme else []) + project.module_files() \
        + [backend.replace(os.sep, "/")]
    files = [(name, project.read(name)) for name in names] + [("PKG-INFO", project.metadata())]

    basename = project.dist_name + ".tar.gz"
    target = os.path.join(sdist_directory, basename)
    stamp = _archive_time()
    with open(target + ".part", "wb") as raw, \
            gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=stamp) as packed, \
            tarfile.open(fileobj=packed, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name, data in files:
            entry = tarfile.TarInfo("%s/%s" % (project.dist_name, name))
            entry.size, entry.mtime, entry.mode = len(data), stamp, 0o644
            tar.addfile(entry, io.BytesIO(data))
    os.replace(target + ".part", target)
    return basename


# --- the hooks (the current directory is the source tree) -----------------------

def get_requires_for_build_wheel(config_settings: Optional[Dict] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Dict] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[Dict] = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str, config_settings: Optional[Dict] = None) -> str:
    return _write_metadata(Project(os.getcwd()), metadata_directory)


def prepare_metadata_for_build_editable(metadata_directory: str, config_settings: Optional[Dict] = None) -> str:
    return _write_metadata(Project(os.getcwd()), metadata_directory)


def build_wheel(wheel_directory: str, config_settings: Optional[Dict] = None,
                metadata_directory: Optional[str] = None) -> str:
    project = Project(os.getcwd())
    return _write_wheel(project, wheel_directory, [(name, project.read(name)) for name in project.module_files()])


def build_editable(wheel_directory: str, config_settings: Optional[Dict] = None,
                   metadata_directory: Optional[str] = None) -> str:
    """A wheel whose .pth file puts the source tree on sys.path, so that the
    source modules are imported and an edit takes effect without installing
    again."""
    project = Project(os.getcwd())
    pth = ("__editable__.%s.pth" % project.dist_name, (project.source + "\n").encode("utf-8"))
    return _write_wheel(project, wheel_directory, [pth])


def build_sdist(sdist_directory: str, config_settings: Optional[Dict] = None) -> str:
    return _write_sdist(Project(os.getcwd()), sdist_directory)
