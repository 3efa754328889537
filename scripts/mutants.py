#!/usr/bin/env python3
"""Mutation testing of the project's C++ sources: the command. Its usage is in
mutantlib/cli.py (or scripts/mutants.py --help), its parts in mutantlib/."""

import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the checkout, which the scratch tree copies
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

from mutantlib.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
