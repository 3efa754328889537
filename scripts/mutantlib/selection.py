"""Which sites a run takes: the files, line ranges, lines changed since a git
revision, kinds, the equivalents file, an --only list and a random sample."""

import dataclasses
import os
import random
import re
import subprocess
from dataclasses import dataclass, field

from . import UsageError
from .sites import ARROW, KINDS, find_sites, normalise, read_source


@dataclass
class Plan:
    files: list  # relative to the repository root, in the order given
    sites: list  # the selected sites, equivalent ones marked
    seed: object  # of the sample, or None
    equivalents_path: str
    entries: list  # of the equivalents file


def make_plan(repo, args):
    """The sites that the command line's options select."""
    files, line_ranges = _files_and_ranges(repo, args.files, args.lines)
    kinds = parse_kinds(args.kinds) if args.kinds else None
    if args.sample is not None and args.sample < 1:
        raise UsageError("--sample wants a positive number")
    equivalents_path = args.equivalents or os.path.join(repo, "scripts", "mutants_equivalent.txt")
    entries = load_equivalents(equivalents_path)

    all_sites = []
    for f in files:
        all_sites += find_sites(read_source(os.path.join(repo, f)), f)
    mark_equivalents(all_sites, entries)
    changed = {f: changed_lines(repo, args.changed, f) for f in files} if args.changed else None
    sites = select_sites(all_sites, kinds, line_ranges, changed)
    if args.only:
        sites = keep_listed(sites, args.only)
    seed = args.seed
    if args.sample is not None and args.sample < len(sites):
        if seed is None:
            seed = random.SystemRandom().randrange(1 << 30)
        chosen = set(id(s) for s in random.Random(seed).sample(sites, args.sample))
        sites = [s for s in sites if id(s) in chosen]
    return Plan(files, sites, seed, equivalents_path, entries)


def repo_path(repo, path):
    """path relative to the repository root; relative paths may also be from the current folder."""
    for candidate in (os.path.join(repo, path), os.path.abspath(path)):
        rel = os.path.relpath(os.path.realpath(candidate), repo)
        if os.path.isfile(candidate) and not rel.startswith(".."):
            return os.path.normpath(rel)
    raise UsageError("no such file in the repository: %s" % path)


def _files_and_ranges(repo, names, lines):
    """The files to mutate (those of --lines when none are named) and the --lines ranges."""
    line_ranges = parse_line_ranges(lines) if lines else None
    files = []
    for f in names or (sorted(line_ranges) if line_ranges else []):
        rel = repo_path(repo, f)
        if rel not in files:
            files.append(rel)
    if line_ranges:
        line_ranges = {repo_path(repo, f): r for f, r in line_ranges.items()}
    if not files:
        raise UsageError("no FILE given (see --help)")
    if line_ranges:
        stray = sorted(set(line_ranges) - set(files))
        if stray:
            raise UsageError("--lines names a file that is not among FILE: %s" % ", ".join(stray))
    return files, line_ranges


def parse_kinds(text):
    kinds = [k.strip() for k in text.split(",") if k.strip()]
    unknown = [k for k in kinds if k not in KINDS]
    if unknown:
        raise UsageError("unknown kind %s (kinds: %s)" % (", ".join(unknown), ", ".join(KINDS)))
    return kinds


def keep_listed(sites, path):
    """The sites that an --only file lists; every entry must match one."""
    wanted = load_equivalents(path)
    # Copies, so that the marks of the equivalents file stay on the sites.
    probe = [dataclasses.replace(s, equivalent=None) for s in sites]
    mark_equivalents(probe, wanted)
    for e in wanted:
        if not e.matched:
            raise UsageError("%s:%d: matches no selected site" % (path, e.line))
    return [s for s, p in zip(sites, probe) if p.equivalent is not None]


# --------------------------------------------------------------------------
# Line ranges and git diffs

def parse_line_ranges(args):
    """{file: [(from, to), ...]} from FILE:FROM-TO (or FILE:LINE) texts."""
    ranges = {}
    for arg in args:
        m = re.fullmatch(r"(.+):(\d+)(?:-(\d+))?", arg)
        if not m:
            raise UsageError("--lines wants FILE:FROM-TO, not %r" % arg)
        first = int(m.group(2))
        last = int(m.group(3) or first)
        if last < first:
            raise UsageError("--lines %s: the range is empty" % arg)
        ranges.setdefault(os.path.normpath(m.group(1)), []).append((first, last))
    return ranges


def parse_diff_lines(diff):
    """Lines of the new side that a `git diff -U0` changed or added."""
    lines = set()
    for m in re.finditer(r"^@@ -\d+(?:,\d+)? \+(\d+)(?:,(\d+))? @@", diff, re.M):
        start, count = int(m.group(1)), int(m.group(2) or 1)
        lines.update(range(start, start + count))
    return lines


def changed_lines(repo, rev, path):
    """Lines of path changed since rev in the working tree; every line of an untracked file."""
    tracked = subprocess.run(["git", "-C", repo, "ls-files", "--error-unmatch", "--", path],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    if not tracked:
        with open(os.path.join(repo, path), "rb") as f:
            return set(range(1, f.read().count(b"\n") + 2))
    result = subprocess.run(["git", "-C", repo, "diff", "-U0", "--no-color", rev, "--", path],
                            capture_output=True, text=True, errors="replace")
    if result.returncode != 0:
        raise UsageError("git diff %s failed: %s" % (rev, result.stderr.strip()))
    return parse_diff_lines(result.stdout)


def select_sites(sites, kinds=None, line_ranges=None, changed=None):
    """Sites of the given kinds on the given lines; changed is {file: set of lines}."""
    out = []
    for s in sites:
        if kinds and s.kind not in kinds:
            continue
        if line_ranges is not None and not any(a <= s.line <= b for a, b in line_ranges.get(s.file, ())):
            continue
        if changed is not None and s.line not in changed.get(s.file, ()):
            continue
        out.append(s)
    return out


# --------------------------------------------------------------------------
# Equivalent mutants

EQUIVALENTS_HEADER = """\
# Mutants that cannot change behaviour, so that scripts/mutants.py reports them
# as "equivalent" instead of "survived". One per line:
#
#   FILE | FUNCTION | ORIGINAL → REPLACEMENT | reason
#
# FILE is relative to the repository root; FUNCTION and the change are written
# as scripts/mutants.py --list prints them (white space runs count as one
# space). Entries are found by file, function and change, not by line number,
# so they survive edits elsewhere. When a function has the same change at
# several sites, FUNCTION#N names the N-th of them (1-based, in source order);
# without #N the entry covers all of them. The reason must not contain " | ".
# An entry whose mutant a test catches is reported as stale.
#
# Example:
#   src/core/plug/sensors/core/sensors/node/LKS70SensorNode.cpp | secondsToMilliseconds | 18446744073709551616.0 → 18446744073709551617.0 | both texts are the same double, 2^64
"""


@dataclass
class EquivalentEntry:
    file: str
    function: str
    occurrence: object  # int or None
    change: str
    reason: str
    line: int
    matched: list = field(default_factory=list)


def load_equivalents(path):
    entries = []
    if not os.path.exists(path):
        return entries
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            fields = line.split(" | ")
            if len(fields) < 4 or (" " + ARROW + " ") not in " | ".join(fields[2:-1]) + " ":
                raise UsageError("%s:%d: expected FILE | FUNCTION | ORIGINAL %s REPLACEMENT | reason"
                                 % (path, number, ARROW))
            function = fields[1].strip()
            occurrence = None
            m = re.fullmatch(r"(.*?)\s*#(\d+)", function)
            if m:
                function, occurrence = m.group(1), int(m.group(2))
            change = normalise(" | ".join(fields[2:-1]))
            entries.append(EquivalentEntry(os.path.normpath(fields[0].strip()), function, occurrence, change,
                                           fields[-1].strip(), number))
    return entries


def mark_equivalents(sites, entries):
    for s in sites:
        for e in entries:
            if (e.file == s.file and e.function == s.function and e.change == s.change and
                    (e.occurrence is None or e.occurrence == s.occurrence)):
                s.equivalent = e
                e.matched.append(s)
                break
