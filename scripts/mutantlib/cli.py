"""Mutation testing of the project's C++ sources.

    scripts/mutants.py [options] FILE...

Finds small faults that could be made in the function bodies of FILE (paths
relative to the repository root), builds each one in a scratch copy of the
checkout and runs the test programs that cover the file. A mutant that no test
notices ("survived") points at behaviour that the tests do not pin down.

The checkout and its build/ are never written: the scratch tree lives in
--work (default ${TMPDIR:-/tmp}/sph-mutants-<hash of the repository path>),
is brought in line with the working tree at every start, and keeps its build
folder between runs, so only the first run builds everything. The tool marks
the work folder as its own with a file MUTANTS_SCRATCH, and refuses one inside
the checkout or one that is neither empty nor so marked.

Options:
  --list                 only list the mutation sites; build nothing
  --kinds K1,K2          only these kinds (relational, logical, arithmetic,
                         constant, boolean, negate, delete-call, early-return)
  --lines FILE:FROM-TO   only sites on these lines (repeatable)
  --changed REV          only sites on lines changed since git revision REV
  --sample N --seed S    a reproducible random sample of N of the sites
  --work DIR             the scratch folder
  --json PATH            the results (default <work>/mutants.json)
  --equivalents PATH     known equivalent mutants (default
                         scripts/mutants_equivalent.txt)
  --fail-on-survivor     exit 1 when a mutant survived or an equivalent entry
                         is stale
  --expect-caught        exit 1 unless every mutant run was caught (a check
                         of the tool and of tests known to catch them)
  --only PATH            only the mutants listed in PATH, in the format of the
                         equivalents file (each run writes its survivors in
                         that format beside its JSON, for a second run)
  --programs P1,P2       only these of the covering test programs (a quick
                         check; the score then counts only what they catch)
  --jobs N               compile jobs (default: CMAKE_BUILD_PARALLEL_LEVEL,
                         else the cores this process may run on)
  --budget-minutes M     start no mutant once the run has taken M minutes;
                         the results then cover the mutants run so far
  -h, --help             this text

Exit status: 0 when the run finished (or stopped at its budget), 1 with
--fail-on-survivor or --expect-caught (see above; a run stopped at its budget
has not caught every mutant), 2 for a usage error or when the tests fail on
the unmutated tree.
"""

import argparse
import os
import signal
import sys
import time
from dataclasses import dataclass

from . import RunFailed, UsageError, groups, processes, report, runner, scratch, selection

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))


def parse_args(argv):
    # The text above is the help; argparse's own list would repeat it.
    parser = argparse.ArgumentParser(prog="scripts/mutants.py", usage=argparse.SUPPRESS, add_help=False)
    parser.add_argument("-h", "--help", action="store_true")
    parser.add_argument("files", nargs="*", metavar="FILE")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--kinds")
    parser.add_argument("--lines", action="append", default=[])
    parser.add_argument("--changed", metavar="REV")
    parser.add_argument("--sample", type=int)
    parser.add_argument("--seed", type=int)
    parser.add_argument("--work")
    parser.add_argument("--json")
    parser.add_argument("--equivalents")
    parser.add_argument("--fail-on-survivor", action="store_true")
    parser.add_argument("--expect-caught", action="store_true")
    parser.add_argument("--only", metavar="PATH")
    parser.add_argument("--programs")
    parser.add_argument("--jobs", type=int)
    parser.add_argument("--budget-minutes", type=float)
    return parser.parse_args(argv)


def check_limits(args):
    if args.jobs is not None and args.jobs < 1:
        raise UsageError("--jobs wants a positive number")
    if args.budget_minutes is not None and not args.budget_minutes > 0:
        raise UsageError("--budget-minutes wants a positive number")


def main(argv=None):
    try:
        args = parse_args(argv)
    except SystemExit as e:
        return 2 if e.code else 0
    if args.help:
        print(__doc__.rstrip())
        return 0
    signal.signal(signal.SIGTERM, processes.on_sigterm)
    try:
        return run(args)
    except UsageError as e:
        print("mutants: %s" % e, file=sys.stderr)
        return 2
    except RunFailed as e:
        if e.output is not None:
            report.log(processes.tail(e.output))
        report.log("mutants: %s" % e)
        return 2
    except (KeyboardInterrupt, processes.Interrupted) as e:
        processes.kill_children()
        print("\nmutants: interrupted; the scratch tree is restored", file=sys.stderr)
        return 143 if isinstance(e, processes.Interrupted) else 130


def run(args):
    started = time.monotonic()
    check_limits(args)
    plan = selection.make_plan(REPO, args)
    report.warn_unmatched(plan)
    if args.list:
        report.print_listing(plan.sites, plan.files)
        return 0
    if not plan.sites:
        report.log("mutants: no sites selected")
        return 0
    if plan.seed is not None:
        report.log("sample of %d sites, seed %d" % (len(plan.sites), plan.seed))

    tree = prepare(args, plan.files)
    runner.measure_baseline(tree.groups, tree.build, report.log)
    mutants_started = time.monotonic()
    save = report.results_saver(tree.json_path, plan.files, tree.work, plan.seed, tree.groups)
    budget_end = started + 60 * args.budget_minutes if args.budget_minutes else None
    results = runner.run_mutants(plan.sites, tree.build, tree.groups, report.log, save, budget_end)
    if len(results) < len(plan.sites):
        report.log("budget of %s spent: %d of %d mutants run" % (
            report.format_duration(60 * args.budget_minutes), len(results), len(plan.sites)))
    survivors, stale = report.summarise(results, plan.files, tree.json_path, time.monotonic() - mutants_started,
                                        plan.equivalents_path)
    return exit_status(args, plan, results, survivors, stale)


@dataclass
class Tree:
    work: str
    build: scratch.Build
    groups: list
    json_path: str
    lock: object  # the open lock file: the folder is this run's while it stays open


def prepare(args, files):
    """The scratch tree in line with the checkout and configured, the programs
    that cover the files built, and the groups of their tests."""
    work = os.path.abspath(args.work or scratch.default_work_dir(REPO))
    scratch.claim_work_dir(work, REPO)
    lock = scratch.lock_work_dir(work)
    build = scratch.Build(work, args.jobs)
    json_path = args.json or os.path.join(work, "mutants.json")
    copied, removed = scratch.sync_tree(REPO, build.src, skip=[work])
    report.log("scratch tree %s: %d files copied, %d removed" % (build.src, copied, removed))
    if not build.configure(report.log):
        raise RunFailed("configuring the scratch build failed")
    targets, covering = groups.build_covering_programs(build, files, args.programs, report.log)
    return Tree(work, build, groups.test_groups(build, targets, covering, files), json_path, lock)


def exit_status(args, plan, results, survivors, stale):
    if args.fail_on_survivor and (survivors or stale):
        return 1
    if args.expect_caught:
        missed = [r for r in results if r.outcome not in ("caught", "timeout")]
        for r in missed:
            report.log("%s: %s, expected caught: %s in %s" % (r.site.location, r.outcome, r.site.describe(),
                                                             r.site.function))
        if missed or len(results) != len(plan.sites):
            return 1
    return 0
