"""The same scenario file gives the same verdicts every time, however busy the machine."""

import os
import subprocess
import sys

import pytest

RUNS = 100
SCENARIOS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_scenarios.py")
# Stands in for the rest of a busy CI machine; killed when the test ends.
BUSY_LOOP = "while True: pass"


@pytest.fixture
def two_busy_loops():
    loops = [subprocess.Popen([sys.executable, "-c", BUSY_LOOP]) for _ in range(2)]
    yield
    for loop in loops:
        loop.kill()
        loop.wait()


def verdicts(pytester):
    reports = pytester.inline_run("-p", "sensor_scenario.plugin", "-q", "-p", "no:cacheprovider", SCENARIOS,
                                  plugins=[]).getreports("pytest_runtest_logreport")
    return tuple(sorted((r.nodeid.split("::")[-1], r.when, r.outcome) for r in reports))


def test_the_example_scenarios_give_the_same_verdicts_100_times_beside_two_busy_loops(pytester, two_busy_loops):
    first = verdicts(pytester)
    assert first and all(outcome == "passed" for _, _, outcome in first)
    differing = [run for run in range(1, RUNS) if verdicts(pytester) != first]
    assert differing == [], f"{len(differing)} of {RUNS} runs gave other verdicts"
