#!/usr/bin/env python3
"""The sessions the docs show, run: every `$ ` command in README.md and
docs/*.md, and the gdb transcripts of docs/debugging.md, with their shown
output compared with the real output.

Usage: DocSessions.py SOURCE_DIR BUILD_DIR [--list] [PAGE...]

What a page shows is a session when a code block (fenced, or indented by four
spaces) starts with a line `$ COMMAND`. The lines after a command, up to the
next `$ ` line or the block's end, are its output: standard output and
standard error as a terminal shows them. A line `...` in a shown output
stands for any number of lines. The commands of one page run in order, in one
shell, from the repository's root as a reader runs them, with dxesim on the
PATH; they must leave nothing in the checkout (write under /tmp).

A block of `(gdb) COMMAND` lines continues the gdb session that the page's
last `$ dxesim debug ...` command started: all such blocks up to the next `$ `
block are that session's commands, run through `dxesim debug --batch`, and
each command's shown output is compared with gdb's.

A block that cannot run here has the line `<!-- not run: REASON -->` just
before it; the run lists those.

Before comparing, both sides are masked by the patterns of MASKS below: long
hexadecimal addresses, times, rates, process ids, temporary paths and line
numbers in the model's and the C++ library's sources and in front of the
source lines gdb prints (the driver's own lines stay compared in its stops).
"""

import os
import re
import subprocess
import sys
import tempfile

SOURCE_DIR, BUILD_DIR = sys.argv[1:3]
OPTIONS = sys.argv[3:]
LIST_ONLY = "--list" in OPTIONS
# --update: a command whose shown output differs (and has no `...` line) gets
# the printed output written into the page instead, for a person to review.
UPDATE = "--update" in OPTIONS
ONLY_PAGES = [o for o in OPTIONS if not o.startswith("--")]

MASKS = [
    (re.compile(re.escape(SOURCE_DIR.rstrip("/") + "/")), ""),
    (re.compile(r"(?<![\w/.])\.\./(?=(?:sim|tools|tests|core|setup_mirror|heap|s3lib|halt|debug_print|format|arch)/)"), ""),
    (re.compile(r"0x[0-9a-fA-F]{10,}"), "0xADDRESS"),
    (re.compile(r"\b(address|signal)=\d{6,}"), r"\1=NUMBER"),
    (re.compile(r"\b\d+(\.\d+)? ?(ms|s|us|µs|min)\b"), "TIME"),
    (re.compile(r"\(\d[\d,.]*( boots/s| s a boot)\)"), "(RATE)"),
    (re.compile(r"\b\d[\d,.]* boots/s\b"), "RATE boots/s"),
    (re.compile(r"\(process \d+\)"), "(process PID)"),
    (re.compile(r"/tmp/[A-Za-z0-9_./-]+"), "/tmp/PATH"),
    (re.compile(r"((?:sim|tools|/usr)/[A-Za-z0-9_./+-]+\.(?:cpp|h|hpp|tcc)|std_function\.h)(:|, line )\d+"),
     r"\1\2LINE"),
    # gdb's source line: its number (the file and line stand in the stop above it).
    (re.compile(r"^\d+\t"), "LINE\t"),
]
# Lines that say something of the machine the session ran on, not of the
# system: they are left out of the printed output before comparing.
DROPPED = re.compile(r"^\[Thread debugging using libthread_db enabled\]$|^Using host libthread_db library ")
ANY_LINES = "..."
SKIP = 77
NOT_RUN = re.compile(r"^<!-- not run: (.+?) -->\s*$")


def mask_paths(line):
    """A printed line as a page shows it: paths into the checkout relative to its root."""
    for pattern, replacement in MASKS[:2]:
        line = pattern.sub(replacement, line)
    return line.rstrip()


def mask(line):
    for pattern, replacement in MASKS:
        line = pattern.sub(replacement, line)
    return line.rstrip()


def blocks_of(page_text):
    """(first line number, lines, not-run reason or None) of each code block."""
    lines = page_text.split("\n")
    blocks = []
    i = 0
    while i < len(lines):
        line = lines[i]
        previous = next((lines[j] for j in range(i - 1, -1, -1) if lines[j].strip()), "")
        reason = NOT_RUN.match(previous)
        reason = reason.group(1) if reason else None
        if line.startswith("```"):
            end = i + 1
            while end < len(lines) and not lines[end].startswith("```"):
                end += 1
            blocks.append((i + 2, lines[i + 1:end], reason))
            i = end + 1
            continue
        if line.startswith("    ") and (i == 0 or not lines[i - 1].strip()) and not previous.lstrip().startswith(("-", "*", "|")):
            end = i
            while end < len(lines) and (lines[end].startswith("    ") or not lines[end].strip()):
                end += 1
            body = [l[4:] for l in lines[i:end]]
            while body and not body[-1].strip():
                body.pop()
            blocks.append((i + 1, body, reason))
            i = end
            continue
        i += 1
    return blocks


def commands_of(block_lines, first_number, prompt):
    """[(line number, command, shown output lines)] of a block whose lines start with `prompt`."""
    items = []
    for offset, line in enumerate(block_lines):
        if line.startswith(prompt):
            items.append((first_number + offset, line[len(prompt):], []))
        elif items:
            items[-1][2].append(line)
    for _, _, shown in items:
        while shown and not shown[-1].strip():
            shown.pop()
    return items


def matches(shown, actual):
    """Whether the masked shown lines match the masked actual lines, `...` matching any run of lines."""
    shown = [mask(l) for l in shown]
    actual = [mask(l) for l in actual if not DROPPED.search(l)]

    def at(s, a):
        if s == len(shown):
            return a == len(actual)
        if shown[s] == ANY_LINES:
            return any(at(s + 1, k) for k in range(a, len(actual) + 1))
        return a < len(actual) and shown[s] == actual[a] and at(s + 1, a + 1)

    return at(0, 0)


class Page:
    def __init__(self, path):
        self.path = path
        self.name = os.path.relpath(path, SOURCE_DIR)
        with open(path, encoding="utf-8") as handle:
            self.blocks = blocks_of(handle.read())
        self.failures = []
        self.not_run = []
        self.updates = []  # (command's line number, shown lines, printed lines)
        self.ran = 0

    def write_updates(self):
        """Writes the printed output in place of the shown output of each failing command."""
        with open(self.path, encoding="utf-8") as handle:
            lines = handle.read().split("\n")
        for number, count, printed in sorted(self.updates, reverse=True):
            command_line = lines[number - 1]
            indent = command_line[:len(command_line) - len(command_line.lstrip(" "))]
            lines[number:number + count] = [(indent + l).rstrip() if l else "" for l in printed]
        with open(self.path, "w", encoding="utf-8") as handle:
            handle.write("\n".join(lines))

    def fail(self, number, command, shown, actual):
        if UPDATE and ANY_LINES not in shown:
            cleaned = [mask_paths(l) for l in actual]
            self.updates.append((number, len(shown), cleaned))
        self.failures.append(f"{self.name}:{number}: `{command}` printed what the page does not show\n"
                             f"--- shown\n" + "\n".join(shown) + "\n--- printed\n" + "\n".join(actual))

    def run(self, environment):
        debug_command = None
        pending_gdb = []
        for number, lines, reason in self.blocks:
            first = next((l for l in lines if l.strip()), "")
            is_shell = first.startswith("$ ")
            is_gdb = first.startswith("(gdb) ")
            if not (is_shell or is_gdb):
                continue
            if reason is not None:
                self.not_run.append(f"{self.name}:{number}: {reason}")
                continue
            if is_gdb:
                if debug_command is None:
                    self.failures.append(f"{self.name}:{number}: a gdb session with no `$ dxesim debug` before it")
                else:
                    pending_gdb.extend(commands_of(lines, number, "(gdb) "))
                continue
            if pending_gdb:
                self.run_gdb(debug_command, pending_gdb, environment)
                pending_gdb = []
            for line_number, command, shown in commands_of(lines, number, "$ "):
                if command.startswith("dxesim debug "):
                    debug_command = (line_number, command)
                    continue
                self.run_shell(line_number, command, shown, environment)
        if pending_gdb:
            self.run_gdb(debug_command, pending_gdb, environment)

    def run_shell(self, number, command, shown, environment):
        self.ran += 1
        result = subprocess.run(["bash", "-c", command], cwd=SOURCE_DIR, env=environment, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600,
                                check=False)
        actual = result.stdout.rstrip("\n").split("\n") if result.stdout.strip() else []
        if not matches(shown, actual):
            self.fail(number, command, shown, actual)

    def run_gdb(self, debug_command, commands, environment):
        number, command = debug_command
        arguments = command[len("dxesim debug "):]
        with tempfile.NamedTemporaryFile("w", suffix=".gdb", delete=False) as script:
            for index, (_, gdb_command, _) in enumerate(commands):
                script.write(f"echo @@command {index}\\n\n{gdb_command}\n")
            script_path = script.name
        try:
            self.ran += len(commands)
            result = subprocess.run(["bash", "-c", f"dxesim debug --batch -x {script_path} {arguments}"],
                                    cwd=SOURCE_DIR, env=environment, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=900,
                                    check=False)
        finally:
            os.unlink(script_path)
        outputs = {}
        current = None
        for line in result.stdout.split("\n"):
            marker = re.match(r"^@@command (\d+)$", line)
            if marker:
                current = int(marker.group(1))
                outputs[current] = []
            elif current is not None:
                outputs[current].append(line)
        for index, (line_number, gdb_command, shown) in enumerate(commands):
            actual = outputs.get(index, [])
            while actual and not actual[-1].strip():
                actual.pop()
            if index not in outputs:
                actual = ["(the command never ran; gdb printed:)"] + result.stdout.split("\n")[-20:]
            actual = [l for l in actual if not DROPPED.search(l)]
            if not matches(shown, actual):
                self.fail(line_number, "(gdb) " + gdb_command, shown, actual)


def status_lines(root):
    result = subprocess.run(["git", "-C", root, "status", "--porcelain", "--untracked-files=all"],
                            capture_output=True, text=True, check=False)
    if result.returncode != 0:
        return None
    build = os.path.relpath(BUILD_DIR, root)
    return {l for l in result.stdout.splitlines() if not l[3:].startswith(build + "/") and build + "/" != l[3:]}


def main():
    if os.path.realpath(BUILD_DIR) != os.path.realpath(os.path.join(SOURCE_DIR, "build")):
        print(f"skipped: the pages' commands name build/ of the checkout, and this build is {BUILD_DIR}")
        return SKIP
    pages = [os.path.join(SOURCE_DIR, "README.md")]
    docs = os.path.join(SOURCE_DIR, "docs")
    pages += sorted(os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))
    if ONLY_PAGES:
        pages = [p for p in pages if os.path.relpath(p, SOURCE_DIR) in ONLY_PAGES]
    environment = dict(os.environ)
    environment["PATH"] = os.path.join(BUILD_DIR, "tools", "dxesim") + os.pathsep + environment.get("PATH", "")
    environment.pop("DXESIM_DRIVER", None)
    environment["NO_COLOR"] = "1"
    environment["COLUMNS"] = "80"
    before = status_lines(SOURCE_DIR)
    failures, not_run, ran = [], [], 0
    for path in pages:
        page = Page(path)
        if not LIST_ONLY:
            page.run(environment)
        else:
            for number, lines, reason in page.blocks:
                first = next((l for l in lines if l.strip()), "")
                if first.startswith(("$ ", "(gdb) ")):
                    print(f"{page.name}:{number}: {first}" + (f"  [not run: {reason}]" if reason else ""))
        if page.updates:
            page.write_updates()
        failures += page.failures
        not_run += page.not_run
        ran += page.ran
    if LIST_ONLY:
        return 0
    after = status_lines(SOURCE_DIR)
    if before is not None and after is not None and after - before:
        failures.append("the sessions left files in the checkout:\n  " + "\n  ".join(sorted(after - before)))
    for line in not_run:
        print(f"not run here: {line}")
    for failure in failures:
        print(failure + "\n")
    if failures and not UPDATE:
        print(f"To take what the commands print into the pages: {sys.argv[0]} {SOURCE_DIR} {BUILD_DIR} --update, "
              "then read the diff")
    print(f"{ran} commands run, {len(not_run)} blocks marked not run, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
