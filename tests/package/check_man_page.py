"""Keeps a manual page in step with what it describes.

    check_man_page.py VERSION options PAGE PROGRAM
        the options that `PROGRAM --help` lists are those that the tags of the
        page's OPTIONS section name, no more and no fewer;
    check_man_page.py VERSION commands PAGE TCLSH LIBRARY [SANITIZERS]
        the commands that loading LIBRARY into TCLSH creates in
        ::qorsocketapi are those that the tags of the page's COMMANDS
        section name. A library built with SANITIZERS cannot be loaded into
        a stock tclsh: the check is skipped then.

Either way the page's title line must name the project's VERSION, and the
page must render without a warning from groff, when groff is installed. Exits 0 when the page is in step, 1 with what differs otherwise,
77 (skipped) when the library cannot be loaded into a stock tclsh.
"""
import re
import shutil
import subprocess
import sys

SKIPPED = 77


def roff_text(line):
    """A roff line as the reader sees its words: no font escapes, plain hyphens."""
    line = re.sub(r"\\f(\[[^]]*\]|\(..|.)", "", line)
    return line.replace("\\-", "-").replace("\\(em", "-")


def section_tags(page_text, name):
    """The tag lines (the line after each .TP) of the page's section `name`."""
    tags, in_section, after_tp = [], False, False
    for line in page_text.splitlines():
        if line.startswith(".SH"):
            in_section = line[3:].strip().strip('"') == name
            after_tp = False
            continue
        if not in_section:
            continue
        if after_tp:
            tags.append(roff_text(line))
        after_tp = line.strip() == ".TP"
    return tags


def page_options(page_text):
    options = set()
    for tag in section_tags(page_text, "OPTIONS"):
        options.update(re.findall(r"(?<![\w-])(--?[A-Za-z0-9][A-Za-z0-9-]*)", tag))
    return options


def help_options(help_text):
    """The options at the start of `--help`'s option lines: `  -q, --quiet  ...`, `  --port N  ...`."""
    options = set()
    for line in help_text.splitlines():
        match = re.match(r"^\s+(-[A-Za-z0-9](?:, --[A-Za-z0-9][A-Za-z0-9-]*)?|--[A-Za-z0-9][A-Za-z0-9-]*)", line)
        if match:
            options.update(match.group(1).split(", "))
    return options


def page_commands(page_text):
    commands = set()
    for tag in section_tags(page_text, "COMMANDS"):
        words = tag.split()
        if words and words[0].startswith("qorsocketapi::"):
            commands.add(words[0])
    return commands


def run(command, stdin_text=None):
    return subprocess.run(command, input=stdin_text, capture_output=True, text=True, timeout=60)


def render_problems(page):
    groff = shutil.which("groff")
    if groff is None:
        print(f"note: groff is not installed; {page} was not rendered")
        return []
    rendered = run([groff, "-t", "-man", "-ww", "-z", page])
    return [f"groff: {line}" for line in rendered.stderr.splitlines()]


def differences(page, in_page, in_source, source):
    problems = [f"{source} has {name}, which {page} does not describe" for name in sorted(in_source - in_page)]
    problems += [f"{page} describes {name}, which {source} has not" for name in sorted(in_page - in_source)]
    return problems


def check_options(page, page_text, program):
    listed = run([program, "--help"])
    if listed.returncode != 0:
        return [f"{program} --help exited {listed.returncode}: {listed.stderr.strip()}"]
    in_help = help_options(listed.stdout)
    in_page = page_options(page_text)
    if not in_help:
        return [f"{program} --help lists no option"]
    # A page may be ahead of its program by --version while the program
    # takes no --version yet; once the program takes it, --help must list it.
    if "--version" in in_page - in_help and run([program, "--version"]).returncode != 0:
        print(f"note: {page} describes --version, which {program} does not take yet")
        in_page.discard("--version")
    print(f"options: {' '.join(sorted(in_help))}")
    return differences(page, in_page, in_help, f"{program} --help")


def check_commands(page, page_text, tclsh, library, sanitizers):
    if sanitizers:
        print(f"SKIP: a library built with {sanitizers} does not load into a stock tclsh")
        sys.exit(SKIPPED)
    script = (f"if {{[catch {{load {{{library}}} Qorsocketapi}} message]}} {{puts stderr $message; exit {SKIPPED}}}\n"
              "puts [join [info commands ::qorsocketapi::*] \\n]\n")
    created = run([tclsh], script)
    if created.returncode == SKIPPED:
        print(f"SKIP: {library} does not load into {tclsh}: {created.stderr.strip()}")
        sys.exit(SKIPPED)
    if created.returncode != 0:
        return [f"{tclsh} failed: {created.stderr.strip()}"]
    in_package = {line.strip().lstrip(":") for line in created.stdout.splitlines() if line.strip()}
    in_page = page_commands(page_text)
    if not in_package:
        return ["the package created no command in ::qorsocketapi"]
    print(f"commands: {' '.join(sorted(in_package))}")
    return differences(page, in_page, in_package, "the package")


def title_problems(page, page_text, version):
    """The .TH line's source field, "QorSocketApi VERSION", is what man shows at the page's foot."""
    title = next((line for line in page_text.splitlines() if line.startswith(".TH ")), None)
    if title is None:
        return [f"{page} has no .TH line"]
    if f'"QorSocketApi {version}"' not in title:
        return [f"{page}'s title line does not name QorSocketApi {version}: {title}"]
    return []


def main(argv):
    usages = (("options", 5), ("commands", 6), ("commands", 7))
    if len(argv) < 4 or (argv[2], len(argv)) not in usages:
        print(__doc__, file=sys.stderr)
        return 2
    version, mode, page = argv[1:4]
    with open(page, encoding="utf-8") as file:
        page_text = file.read()
    problems = title_problems(page, page_text, version) + render_problems(page)
    if mode == "options":
        problems += check_options(page, page_text, argv[4])
    else:
        problems += check_commands(page, page_text, argv[4], argv[5], "".join(argv[6:]))
    for problem in problems:
        print(f"FAIL: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
