#!/usr/bin/env python3
"""The shipped field-log cases hold against timing noise: every stamp of a log
moved by up to 2 ms, or a command moved by up to 15 ms, still agrees with the
case's expected outputs. A verdict that fails on noise is not believed when it
fails on a fault.

usage: field_log_jitter.py SENSOR_RIG FIELD_LOGS_DIR
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

from field_log_options import case_options, shipped_cases

RIG = None
CASES = None
SEEDS = 10
JITTER_US = 2000
# Earlier by up to 15 ms; later only by 1 ms, since the controller's logged
# answer follows the node's frame by a few milliseconds and a command moved past
# its answer never gets it. Where the controller is simulated, its answer
# moves with the command, and the node's sends to it with the node's 20 ms
# send grid: a case whose interval is shorter than that grid is moved by 1 ms
# only, since a change later by more than the interval is a change.
COMMAND_SHIFTS_MS = (-15, -8, -1, 1)
SEND_GRID_MS = 20


def interval_ms(expected):
    with open(expected) as f:
        for line in f:
            if line.startswith("# interval_ms="):
                return int(line.split("=", 1)[1])
    return 100



def read_log(path):
    frames = []
    with open(path) as f:
        for line in f:
            if not line.strip():
                continue
            close = line.index(")")
            whole, _, fraction = line[1:close].partition(".")
            frames.append((int(whole) * 1000000 + int(fraction[:6].ljust(6, "0")), line[close + 1:]))
    return frames


def write_log(path, frames):
    with open(path, "w") as f:
        for micros, rest in frames:
            f.write("(%d.%06d)%s" % (micros // 1000000, micros % 1000000, rest))


def read_commands(path):
    commands = []
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#"):
                    seconds, command = line.split(None, 1)
                    commands.append((float(seconds), command))
    return commands


def jittered(frames, commands, seed):
    """Each stamp moved by up to JITTER_US, the first kept as the origin, in the
    order a logger would write them; a frame at or after a command stays at
    least 1 ms after it, so that an answer never comes before its command."""
    rnd = random.Random(seed)
    start = frames[0][0]
    command_us = [round(seconds * 1e6) for seconds, _ in commands]
    moved = []
    for i, (micros, rest) in enumerate(frames):
        offset = micros - start
        new = offset if i == 0 else max(0, offset + rnd.randint(-JITTER_US, JITTER_US))
        for at in command_us:
            if offset >= at + 1000 and new < at + 1000:
                new = at + 1000
        moved.append((new, i, rest))
    moved.sort()
    return [(start + new, rest) for new, _, rest in moved]


class Jitter(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="field_log_jitter_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def cases(self):
        return shipped_cases(CASES)

    def verdict(self, case, log, commands):
        folder = os.path.join(CASES, case)
        args = [RIG, "--replay", log, "--virtual-time", "--expect", os.path.join(folder, "expected.csv")]
        args += case_options(folder)[0]
        if commands:
            script = os.path.join(self.dir, "commands.txt")
            with open(script, "w") as f:
                f.writelines("%.3f %s\n" % c for c in commands)
            args += ["--commands", script]
        return subprocess.run(args, capture_output=True, text=True, timeout=300)

    def test_every_stamp_moved_by_up_to_2_ms_changes_no_verdict(self):
        """Ten jittered copies of each case's log agree with its expected outputs."""
        for case in self.cases():
            frames = read_log(os.path.join(CASES, case, "frames.log"))
            commands = read_commands(case_options(os.path.join(CASES, case))[1] or "")
            for seed in range(SEEDS):
                log = os.path.join(self.dir, "frames.log")
                write_log(log, jittered(frames, commands, seed))
                result = self.verdict(case, log, commands)
                self.assertEqual(result.returncode, 0, "%s, seed %d:\n%s" % (case, seed, result.stdout[-2000:]))

    def test_a_command_moved_by_up_to_15_ms_changes_no_verdict(self):
        """Each scripted command alone moved earlier or later agrees with the expected outputs."""
        for case in self.cases():
            log = os.path.join(CASES, case, "frames.log")
            commands = read_commands(case_options(os.path.join(CASES, case))[1] or "")
            window = interval_ms(os.path.join(CASES, case, "expected.csv"))
            for i in range(len(commands)):
                for shift in (s for s in COMMAND_SHIFTS_MS if window >= SEND_GRID_MS or abs(s) <= 1):
                    moved = list(commands)
                    moved[i] = (commands[i][0] + shift / 1000.0, commands[i][1])
                    result = self.verdict(case, log, moved)
                    self.assertEqual(result.returncode, 0, "%s, %s by %+d ms:\n%s" %
                                     (case, commands[i][1], shift, result.stdout[-2000:]))


if __name__ == "__main__":
    RIG, CASES = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
