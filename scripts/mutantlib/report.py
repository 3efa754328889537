"""What a run prints and writes: the progress, the site listing, the summary
table, the JSON results and the survivors as a list for --only."""

import json
import os
import sys

from .sites import KINDS

HEADER = ["file", "sites", "compiled", "caught", "timed out", "survived", "equivalent", "not compiled",
          "score", "s/mutant", "s/caught"]


def log(message):
    print(message, flush=True)


def warn_unmatched(plan):
    for e in plan.entries:
        if e.file in plan.files and not e.matched:
            print("mutants: %s:%d: equivalent entry matches no site" % (plan.equivalents_path, e.line),
                  file=sys.stderr)


def print_listing(sites, files):
    """The sites, then a count per file and kind (on stderr, so that the list can be piped)."""
    for s in sites:
        mark = "  [equivalent]" if s.equivalent else ""
        print("%s: %s in %s%s" % (s.location, s.describe(), s.function, mark))
    rows = [[f] + [sum(1 for s in sites if s.file == f and s.kind == k) for k in KINDS] +
            [sum(1 for s in sites if s.file == f)] for f in files]
    if len(files) > 1:
        rows.append(["total"] + [sum(r[n] for r in rows) for n in range(1, len(KINDS) + 2)])
    print_table(["file"] + list(KINDS) + ["sites"], rows, out=sys.stderr)


def results_saver(json_path, files, work, seed, groups):
    """save(results, finished): the JSON results so far."""
    baseline = [{"group": g.name, "kind": g.kind, "seconds": round(g.baseline, 2), "limit": round(g.limit, 1),
                 "targets": g.targets, "tests": g.tests, "command": g.command} for g in groups]

    def save(results, finished):
        write_json(json_path, {"files": files, "work": work, "seed": seed, "finished": finished,
                               "baseline": baseline, "mutants": [r.as_json() for r in results]})
    return save


def summarise(results, files, json_path, seconds, equivalents_path):
    """The table, the survivors (also written beside the JSON for --only) and the
    stale equivalent entries. Returns the survivors and the stale results."""
    log("")
    print_table(HEADER, summary_rows(results, files))
    log("total time %s; results in %s" % (format_duration(seconds), json_path))
    survivors = [r for r in results if r.outcome == "survived" and r.site.equivalent is None]
    # The survivors as a selection for --only, to run them again after a change to the tests.
    survivors_path = os.path.splitext(json_path)[0] + ".survivors.txt"
    with open(survivors_path, "w", encoding="utf-8") as f:
        for r in survivors:
            f.write("%s | %s#%d | %s | survived at line %d\n" % (r.site.file, r.site.function, r.site.occurrence,
                                                                 r.site.change, r.site.line))
    if survivors:
        log("")
        for r in survivors:
            log("%s: survived: %s in %s" % (r.site.location, r.site.describe(), r.site.function))
        log("(again with --only %s)" % survivors_path)
    stale = [r for r in results if r.stale]
    for r in stale:
        log("%s:%d: stale equivalent entry: %s %s (%s) by %s" % (
            equivalents_path, r.site.equivalent.line, r.site.location, r.site.describe(), r.outcome, r.group))
    return survivors, stale


def format_duration(seconds):
    seconds = int(round(seconds))
    if seconds >= 3600:
        return "%dh%02dm" % (seconds // 3600, seconds % 3600 // 60)
    return "%dm%02ds" % (seconds // 60, seconds % 60)


def summary_rows(results, files):
    rows = []
    for name in files + ["total"]:
        rs = [r for r in results if name == "total" or r.site.file == name]
        if not rs:
            continue
        equivalent = [r for r in rs if r.site.equivalent is not None and r.outcome != "not compiled"]
        plain = [r for r in rs if r.site.equivalent is None]
        count = lambda o: sum(1 for r in plain if r.outcome == o)  # noqa: E731
        compiled = sum(1 for r in rs if r.outcome != "not compiled")
        caught, timeout = count("caught"), count("timeout")
        denominator = compiled - len(equivalent)
        caught_times = [r.seconds for r in plain if r.outcome == "caught"]
        rows.append([name, len(rs), compiled, caught, timeout, count("survived"), len(equivalent),
                     sum(1 for r in rs if r.outcome == "not compiled"),
                     "%.0f%%" % (100.0 * (caught + timeout) / denominator) if denominator else "n/a",
                     "%.1f" % (sum(r.seconds for r in rs) / len(rs)),
                     "%.1f" % (sum(caught_times) / len(caught_times)) if caught_times else "-"])
    return rows


def print_table(header, rows, out=sys.stdout):
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    for row in [header] + rows:
        cells = [str(c).ljust(w) if n == 0 else str(c).rjust(w) for n, (c, w) in enumerate(zip(row, widths))]
        print("  ".join(cells), file=out)


def write_json(path, data):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(data, f, indent=1)
    os.replace(tmp, path)
