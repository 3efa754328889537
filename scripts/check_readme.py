#!/usr/bin/python3
"""Runs or compiles every fenced code block of README.md, so that it cannot drift.

Rules, per block (a fence with its info word, e.g. ```sh):
  - A tag in an HTML comment on the last non-blank line before the fence
    decides how the block is checked:  <!-- readme-check: MODE [ARGS] -->
    Without a tag the block's language decides; a block with neither fails.
  - cpp    (default for ```cpp): compiled and linked as its own program by the
           normal build (readme_example_1, _2, ... in README order; the build
           reruns cmake when the README changes); the block must be a whole
           program. ARGS name the
           CMake targets it links, e.g. <!-- readme-check: cpp zysim core -->.
           The program is run and must exit 0.
  - ini    (default for ```ini): fed to the logging set-up as the
           application's zylog_config.ini; any record the set-up writes fails.
  - xml    (default for ```xml): booted as a node tree with the real node
           classes; the boot must succeed.
  - sh     (default for ```sh and ```bash): run with bash -euo pipefail from
           the repository root. The blocks name the default build's folder,
           build/default; it is replaced by the build folder that the check is
           given, so the check runs in any build folder (cmake -B build, an
           IDE's cmake-build-debug, one outside the source tree).
  - output CMD: for a block of program output (no language). CMD runs from the
           repository root, with build/default replaced as for sh; every line of the block must be a line of its
           output (standard output and error), with the time stamps
           yyyy-mm-dd hh:mm:ss.mmm of both sides left out of the comparison.
  - ci     not run here, as they set up and build the whole project: .ci/run
           runs scripts/run_all_tests.sh for each build and builds the
           benchmarks; tests/scripts runs scripts/run_sensor_plugin_test.sh
           with a filter, and ctest runs SensorPluginTest in full.
  Blocks may be indented (inside a list item); the tag then sits indented too.
  - skip REASON: not checked; the reason is printed.

Usage:
  check_readme.py --extract-cpp README OUTDIR   (configure time: writes the
      cpp blocks and OUTDIR/blocks.cmake with one sph_readme_cpp() per block)
  check_readme.py README BUILDDIR               (checks every block)
"""
import os
import re
import subprocess
import sys
import tempfile

DEFAULT_MODES = {"cpp": "cpp", "c++": "cpp", "ini": "ini", "xml": "xml", "sh": "sh", "bash": "sh"}
TAG = re.compile(r"<!--\s*readme-check:\s*(\S+)\s*(.*?)\s*-->")
STAMP = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}")


def blocks(readme):
    """Yields (line number of the fence, language, mode, args, text)."""
    lines = open(readme, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        fence = re.match(r"^\s*(```+)\s*(\S*)", lines[i])
        if not fence:
            i += 1
            continue
        start = i
        language = fence.group(2).lower()
        end = start + 1
        while end < len(lines) and not lines[end].lstrip().startswith(fence.group(1)):
            end += 1
        previous = start - 1
        while previous >= 0 and not lines[previous].strip():
            previous -= 1
        tag = TAG.search(lines[previous]) if previous >= 0 else None
        if tag:
            mode, args = tag.group(1), tag.group(2)
        else:
            mode, args = DEFAULT_MODES.get(language), ""
        yield start + 1, language, mode, args, "\n".join(lines[start + 1:end]) + "\n"
        i = end + 1


def extract_cpp(readme, outdir):
    os.makedirs(outdir, exist_ok=True)
    entries = []
    for index, (_, _, mode, args, text) in enumerate(b for b in blocks(readme) if b[2] == "cpp"):
        name = "readme_example_%d" % (index + 1)
        path = os.path.join(outdir, name + ".cpp")
        old = open(path).read() if os.path.exists(path) else None
        if old != text:  # keep the time stamp when nothing changed
            open(path, "w").write(text)
        entries.append("sph_readme_cpp(%s %s %s)" % (name, path, args))
    open(os.path.join(outdir, "blocks.cmake"), "w").write("\n".join(entries) + "\n")


DEFAULT_BUILD = re.compile(r"(?<![\w./-])build/default(?![\w.-])")


def in_build(text, build):
    """The text with the default build's folder replaced by `build`."""
    return DEFAULT_BUILD.sub(lambda _: build, text)


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


def check(readme, build):
    root = os.path.dirname(os.path.abspath(readme))
    tools = os.path.join(build, "tests", "readme")
    failures = 0
    examples = 0
    for line, language, mode, args, text in blocks(readme):
        where = "README.md:%d (%s)" % (line, language or "no language")
        if mode is None:
            print("FAIL %s: no readme-check tag and no default for this language" % where)
            failures += 1
            continue
        if mode in ("ci", "skip"):
            print("---- %s: %s %s" % (where, "left to .ci/run" if mode == "ci" else "skipped:", args))
            continue
        with tempfile.TemporaryDirectory() as scratch:
            if mode == "cpp":
                examples += 1
                program = os.path.join(tools, "readme_example_%d" % examples)
                result = run([program], cwd=scratch) if os.path.exists(program) else None
                ok = result is not None and result.returncode == 0
                detail = result.stdout if result else "not built: rerun cmake so that it extracts the block"
            elif mode == "ini":
                path = os.path.join(scratch, "zylog_config.ini")
                open(path, "w").write(text)
                result = run([os.path.join(tools, "readme_ini_check"), path], cwd=scratch)
                ok, detail = result.returncode == 0, result.stdout
            elif mode == "xml":
                path = os.path.join(scratch, "tree.xml")
                open(path, "w").write(text)
                result = run([os.path.join(tools, "readme_boot_check"), path], cwd=scratch)
                ok, detail = result.returncode == 0, result.stdout
            elif mode == "sh":
                result = run(["bash", "-euo", "pipefail", "-c", in_build(text, build)], cwd=root)
                ok, detail = result.returncode == 0, result.stdout
            elif mode == "output":
                result = run(["bash", "-c", in_build(args, build)], cwd=root)
                produced = {STAMP.sub("<time>", l) for l in result.stdout.split("\n")}
                missing = [l for l in text.strip("\n").split("\n") if STAMP.sub("<time>", l) not in produced]
                ok = not missing
                detail = "lines not in the output of %s:\n%s\n--- output:\n%s" % (args, "\n".join(missing), result.stdout)
            else:
                ok, detail = False, "unknown mode %s" % mode
        print("%s %s: %s" % ("ok  " if ok else "FAIL", where, mode))
        if not ok:
            print(detail.rstrip())
            failures += 1
    print("%d block(s) failed" % failures if failures else "every README block passed")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--extract-cpp":
        extract_cpp(sys.argv[2], sys.argv[3])
        sys.exit(0)
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    sys.exit(check(sys.argv[1], os.path.abspath(sys.argv[2])))
