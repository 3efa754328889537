"""The parts of scripts/mutants.py, the mutation tool (its usage is in cli.py).

lexer      C++ tokens, matching brackets, function bodies
sites      the mutation sites in those bodies
selection  which sites a run takes: files, lines, git diffs, the equivalents file
scratch    the scratch tree in a work folder of the tool's own, and its build
processes  child processes in groups of their own, under a time limit
groups     the programs that cover a file (CMake File API) and their tests (ctest)
runner     the baseline, then each mutant built and tested
report     the listing, the table, the JSON results
cli        the command line: plan, prepare, baseline, run, report
"""


class UsageError(Exception):
    """A wrong option or file; the tool stops with exit status 2."""


class RunFailed(Exception):
    """The unmutated tree does not configure, build, list or pass its tests, so a
    score would mean nothing; the tool stops with exit status 2 after the output."""

    def __init__(self, message, output=None):
        super().__init__(message)
        self.output = output
