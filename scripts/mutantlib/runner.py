"""The run: the baseline of the test groups on the unmutated tree, then each
mutant in turn, written into the scratch tree, built and tested."""

import os
import time
from dataclasses import dataclass

from . import RunFailed
from .groups import accepts_brief
from .processes import run, signals_blocked, tail
from .report import format_duration
from .sites import Site, readable


def measure_baseline(groups, build, log):
    """Every group must pass on the unmutated tree; its time sets its limit.
    Sorts the groups fastest first, so that a mutant is caught as early as may be."""
    for n, group in enumerate(groups, 1):
        if group.kind == "gtest" and accepts_brief(group):
            group.command.append("--gtest_brief=1")
        # The first build and run take minutes: say what is going on meanwhile.
        log("baseline %d/%d: building and running %s (%d tests) ..." % (n, len(groups), group.name, len(group.tests)))
        code, out, _ = build.build(group.targets)
        if code != 0:
            raise RunFailed("building %s failed on the unmutated tree" % group.name, out)
        code, out, group.baseline = run(group.command, cwd=group.cwd, env=group.env, limit=900)
        if code != 0:
            raise RunFailed("%s fails on the unmutated tree (%s); the score would mean nothing"
                            % (group.name, "timeout" if code is None else "exit %d" % code), out)
        group.limit = max(10.0, 3 * group.baseline + 5)
    groups.sort(key=lambda g: g.baseline)
    log("baseline (fastest first):")
    for g in groups:
        log("  %-34s %7.2f s  limit %4.0f s  %3d tests" % (g.name, g.baseline, g.limit, len(g.tests)))


def run_mutants(sites, build, groups, log, save, budget_end=None):
    """Each site's mutant against the groups; save(results, finished) after each,
    and once more however the run ends. No mutant starts after budget_end (a
    time.monotonic() value)."""
    results = []
    started = time.monotonic()

    def build_failure(group, out):
        log("  (the mutant built for the first group but not for %s)\n%s" % (group.name, tail(out, 10)))

    width = len(str(len(sites)))
    try:
        for n, site in enumerate(sites, 1):
            if budget_end is not None and time.monotonic() >= budget_end:
                break
            result = run_mutant(site, build, groups, build_failure)
            results.append(result)
            # Every mutant run so far, this one included: survivors and timeouts
            # take far longer than a mutant the first test catches.
            eta = format_duration((time.monotonic() - started) / n * (len(sites) - n))
            status = result.outcome
            if site.equivalent is not None and status != "not compiled":
                status = "equivalent"
            note = " by %s" % result.group if result.group else ""
            if result.stale:
                note += " (listed as equivalent: stale entry)"
            log("[%*d/%d  ETA %s] %-12s %s: %s (%s) %.1f s%s" % (
                width, n, len(sites), eta, status, site.location, site.describe(80), site.function,
                result.seconds, note))
            save(results, False)
    finally:
        save(results, len(results) == len(sites))
    return results


@dataclass
class Result:
    site: Site
    outcome: str  # caught, timeout, survived, not compiled
    seconds: float
    group: str = None

    @property
    def stale(self):
        return self.site.equivalent is not None and self.outcome in ("caught", "timeout")

    def as_json(self):
        s = self.site
        return {"file": s.file, "line": s.line, "column": s.column, "offset": s.offset, "kind": s.kind,
                "function": s.function, "original": readable(s.original),
                "replacement": readable(s.replacement),
                "description": s.change, "outcome": self.outcome, "seconds": round(self.seconds, 2),
                "caught_by": self.group, "equivalent": s.equivalent is not None,
                "equivalent_entry": s.equivalent.line if s.equivalent else None, "stale": self.stale}


def apply_mutant(data, site):
    """The file's bytes with the site's change applied."""
    original = site.original.encode("latin-1")
    if data[site.offset:site.offset + len(original)] != original:
        raise RuntimeError("%s: the scratch copy differs from the checkout" % site.location)
    return data[:site.offset] + site.replacement.encode("latin-1") + data[site.offset + len(original):]


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def run_mutant(site, build, groups, log_build_failure=None):
    path = os.path.join(build.src, site.file)
    with open(path, "rb") as f:
        original = f.read()
    mutated = apply_mutant(original, site)
    start = time.monotonic()
    try:
        with signals_blocked():
            write_file(path, mutated)
        for n, group in enumerate(groups):
            code, out, _ = build.build(group.targets)
            if code != 0:
                if n > 0 and log_build_failure:
                    log_build_failure(group, out)
                return Result(site, "not compiled", time.monotonic() - start)
            code, _, _ = run(group.command, cwd=group.cwd, env=group.env, limit=group.limit)
            if code is None:
                return Result(site, "timeout", time.monotonic() - start, group.name)
            if code != 0:
                return Result(site, "caught", time.monotonic() - start, group.name)
        return Result(site, "survived", time.monotonic() - start)
    finally:
        with signals_blocked():
            write_file(path, original)
