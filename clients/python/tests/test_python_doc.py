"""docs/python.md as a user follows it: every python block runs against a
fresh ulvo-host examples/demo.tcl (port 4444 in the text; 4445 is a second
host) and prints exactly the output block that follows it."""

import os
import re
import subprocess
import sys
import unittest

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [_HERE, os.path.dirname(_HERE)]

from hostproc import CLIENT_DIR, DEMO_SCRIPT, REPO_DIR, HostProcess  # noqa: E402

PAGE = os.path.join(REPO_DIR, "docs", "python.md")
_BLOCK = re.compile(r"<!-- doc-test: (\w+) -->\n```\w*\n(.*?)```", re.S)


def examples():
    """(line, code, expected output) for each python block and its output block."""
    with open(PAGE, encoding="utf-8") as page:
        text = page.read()
    blocks = [(text.count("\n", 0, m.start()) + 1, m.group(1), m.group(2)) for m in _BLOCK.finditer(text)]
    unmarked = text.count("```") // 2 - len(blocks)
    pairs = []
    for (line, kind, body), following in zip(blocks, blocks[1:] + [None]):
        if kind == "python":
            expected = following[2] if following and following[1] == "output" else None
            pairs.append((line, body, expected))
    return pairs, unmarked


class PythonDocTest(unittest.TestCase):
    def test_every_block_is_marked_and_every_example_has_its_output(self):
        pairs, unmarked = examples()
        self.assertEqual(unmarked, 0, "a code block without a doc-test marker")
        self.assertGreater(len(pairs), 0)
        for line, _, expected in pairs:
            self.assertIsNotNone(expected, "%s:%d: no output block after the example" % (PAGE, line))

    def test_examples_print_what_the_page_shows(self):
        for line, code, expected in examples()[0]:
            with self.subTest(line=line), \
                    HostProcess(scripts=(DEMO_SCRIPT,)) as first, HostProcess(scripts=(DEMO_SCRIPT,)) as second:
                program = code.replace("4444", str(first.port)).replace("4445", str(second.port))
                done = subprocess.run([sys.executable, "-c", program], env=dict(os.environ, PYTHONPATH=CLIENT_DIR),
                                      capture_output=True, text=True, timeout=60)
                shown = (expected or "").replace("4444", str(first.port)).replace("4445", str(second.port))
                self.assertEqual(done.stdout, shown, "%s:%d\n%s" % (PAGE, line, done.stderr))


if __name__ == "__main__":
    unittest.main()
