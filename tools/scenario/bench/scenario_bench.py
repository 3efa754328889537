"""Wall time of scenario steps that each wait up to 2 s of virtual time (a benchmark, not a test).

    PYTHONPATH=build/bench/tools/scenario:tools/scenario/python /usr/bin/python3 tools/scenario/bench/scenario_bench.py

Each round boots a rig and runs 10 steps: every step waits (run_until) up to 2000 ms of virtual time for a
condition that never holds, so every step steps its full 2 s. Prints the median and the worst round."""

import argparse
import statistics
import time

from sensor_scenario import Rig

STEPS = 10
WAIT_MS = 2000


def one_round():
    with Rig() as rig:
        started = time.perf_counter()
        for _ in range(STEPS):
            try:
                rig.wait_for("NMT", {"NmtNodeId": 99}, within_ms=WAIT_MS)
            except AssertionError:
                pass
        wall = time.perf_counter() - started
        assert rig.now == STEPS * WAIT_MS
        return wall


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=20)
    rounds = parser.parse_args().rounds
    walls = sorted(one_round() for _ in range(rounds))
    print(f"scenario_bench: {STEPS} steps of {WAIT_MS} ms virtual time each: median {statistics.median(walls) * 1000:.1f} ms"
          f" wall, worst {walls[-1] * 1000:.1f} ms, over {rounds} rounds (target: at most 50 ms)")


if __name__ == "__main__":
    main()
