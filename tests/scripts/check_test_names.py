#!/usr/bin/python3
"""Every ctest entry is named in words that stay the same from build to build.

    check_test_names.py CTEST BUILD_DIR
    check_test_names.py --self-test

A CI server keeps a test's history by its name. A parameterised case without a
name generator is named by its index, or by the bytes of its parameter
("16-byte object <3C-A1 ...>"), which hold pointers and so change with every link.
"""
import re
import sys

sys.dont_write_bytecode = True  # no cache folder in the source tree
from ctest_listing import listed_tests  # noqa: E402

WORDS = re.compile(r"[A-Za-z0-9_.\-/]+")
# A parameter's index: a name part of digits only, after a slash.
INDEX = re.compile(r"/[0-9]+(?=[./]|$)")


def unstable(name):
    return not WORDS.fullmatch(name) or INDEX.search(name) is not None


def self_test():
    cases = [
        ("distance_node_tests.FailingUnits/Recovery.AtMostOnce/BothFail", False),
        ("field_log.drilling_session", False),
        ("test_environment.frame_log_on_request", False),
        ("core_tests.Ring.Keeps2000Frames", False),
        ("x_tests.Ids/StartSequence.FourFrames/16-byte object <3C-A1 C7-7E>", True),
        ("x_tests.Ids/StartSequence.FourFrames/0", True),
        ("x_tests.Ids/StartSequence.FourFrames/12", True),
        ("x_tests.Ints/Typed/0.Works", True),
        ("x_tests.Ints/Typed.Works<int>", True),
        ("x_tests.Ids/StartSequence.FourFrames/Master2", False),
    ]
    wrong = [(name, expected) for name, expected in cases if unstable(name) != expected]
    for name, expected in wrong:
        print(f"{name!r}: expected {'unstable' if expected else 'stable'}", file=sys.stderr)
    return 1 if wrong else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    bad = [test["name"] for test in listed_tests(sys.argv[1], sys.argv[2]) if unstable(test["name"])]
    for name in bad:
        print(f"ctest entry {name} is not named in stable words: give its suite a name generator",
              file=sys.stderr)
    sys.exit(1 if bad else 0)
