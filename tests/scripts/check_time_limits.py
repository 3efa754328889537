#!/usr/bin/python3
"""Every ctest entry of the build has a time limit of its own.

    check_time_limits.py CTEST BUILD_DIR
"""
import sys

sys.dont_write_bytecode = True  # no cache folder in the source tree
from ctest_listing import listed_tests  # noqa: E402


def entries_without_limit(ctest, build_dir):
    missing = []
    for test in listed_tests(ctest, build_dir):
        if test["name"].endswith("_NOT_BUILT"):
            continue  # the stand-in of a test program still to be built, which fails by itself
        limits = [p["value"] for p in test.get("properties", []) if p["name"] == "TIMEOUT"]
        if not limits or float(limits[0]) <= 0:
            missing.append(test["name"])
    return missing


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    missing = entries_without_limit(sys.argv[1], sys.argv[2])
    for name in missing:
        print(f"ctest entry {name} has no TIMEOUT", file=sys.stderr)
    sys.exit(1 if missing else 0)
