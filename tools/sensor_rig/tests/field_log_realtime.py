#!/usr/bin/env python3
"""Virtual time holds against real time: each shipped case replayed on the real
clock records the same outputs and node frames as its virtual-time replay, each
change within one interval plus a margin for scheduling.

The margin is for a busy two-core machine, where the replay's thread and the
record's reads may each come late; a real-time read stamps what it sees with
the time it saw it, so lateness shifts a stamp but never makes up a value.
Nothing here is judged on wall time. A real-time replay takes no --commands,
so both replays of a case run without its commands.

usage: field_log_realtime.py SENSOR_RIG FIELD_LOGS_DIR
"""
import csv
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from field_log_options import case_options, shipped_cases

RIG = None
CASES = None
SCHEDULING_MARGIN_MS = 100
# What a real-time replay can take of a case's options.
REAL_TIME_OPTIONS = ("--tree", "--map", "--clock-steps")


def read_record(path):
    """(settings, node rows, frames): settings from the '#' lines, node rows as
    (ms, node, {column: value}), frames as (ms, "canN ID#DATA")."""
    settings, rows, frames = {"tolerance": {}}, [], []
    with open(path) as f:
        lines = [line for line in f]
    body = [line for line in lines if not line.startswith("#")]
    for line in lines:
        if line.startswith("# ") and "=" in line:
            key, value = line[2:].strip().split("=", 1)
            if key.startswith("tolerance "):
                settings["tolerance"][key.split(" ", 1)[1]] = float(value)
            else:
                settings[key] = value
    for row in csv.DictReader(body):
        ms = round(float(row.pop("time_s")) * 1000)
        node = row.pop("node")
        bus, ident, data = row.pop("bus"), row.pop("id"), row.pop("data")
        if node:
            rows.append((ms, node, row))
        else:
            frames.append((ms, "%s %s#%s" % (bus, ident, data)))
    return settings, rows, frames


def same(a, b, tolerance):
    if a == b:
        return True
    try:
        x, y = float(a), float(b)
    except ValueError:
        return False
    return (math.isnan(x) and math.isnan(y)) or abs(x - y) <= tolerance


def seen_within(series, ms, value, window, tolerance):
    """Whether the step function of `series` ((ms, value) in time order) takes
    `value` anywhere in [ms - window, ms + window]."""
    before = None
    for at, v in series:
        if at <= ms - window:
            before = v
        elif at <= ms + window:
            if same(v, value, tolerance):
                return True
        else:
            break
    return before is not None and same(before, value, tolerance)


def column_series(rows):
    series = {}
    for ms, node, values in rows:
        for column, value in values.items():
            series.setdefault((node, column), []).append((ms, value))
    return series


def transient(series, i, other, window, tolerance):
    """Whether the value at series[i] is a state held shorter than the window
    that the other side may have read past: the states before it (none at the
    record's start) and after it are both seen there."""
    value = series[i][1]
    first = i
    while first > 0 and same(series[first - 1][1], value, tolerance):
        first -= 1
    last = i
    while last + 1 < len(series) and same(series[last + 1][1], value, tolerance):
        last += 1
    if last + 1 == len(series) or series[last + 1][0] - series[first][0] > window:
        return False
    after = series[last + 1]
    if not seen_within(other, after[0], after[1], window, tolerance):
        return False
    return first == 0 or seen_within(other, series[first][0], series[first - 1][1], window, tolerance)


def differences(want, have, window, tolerances):
    """Lines for what one record shows and the other does not within `window` ms,
    both ways: devices, nodes, each column's values but a transient state
    (transient()), each node frame. Moments after either record's end are not judged."""
    lines = []
    for key in ("played", "simulated"):
        if want[0].get(key) != have[0].get(key):
            lines.append("%s: %s against %s" % (key, want[0].get(key), have[0].get(key)))
    end = min(max([r[0] for r in side[1]] + [0]) for side in (want, have))
    for name, (a, b) in (("real time", (have, want)), ("virtual time", (want, have))):
        others = column_series(b[1])
        for (node, column), series in column_series(a[1]).items():
            other = others.get((node, column))
            if not other:
                lines.append("%s only: %s %s" % (name, node, column))
                continue
            tolerance = tolerances.get(column, 0.0)
            for i, (ms, value) in enumerate(series):
                if ms <= end and not seen_within(other, ms, value, window, tolerance) and \
                        not transient(series, i, other, window, tolerance):
                    lines.append("%.3f s %s %s: %s only in %s" % (ms / 1000, node, column, value, name))
        frames = {}
        for ms, text in b[2]:
            frames.setdefault(text, []).append(ms)
        for ms, text in a[2]:
            if ms <= end and not any(abs(at - ms) <= window for at in frames.get(text, [])):
                lines.append("%.3f s frame %s only in %s" % (ms / 1000, text, name))
    return lines


class Comparison(unittest.TestCase):
    """The comparison itself: a change one window away agrees, one beyond it does not."""

    def record(self, rows, frames=()):
        return ({"played": "can1:unit5", "simulated": "", "tolerance": {}},
                [(ms, "/Core/Sensors/Boom", {"health": v}) for ms, v in rows], list(frames))

    def test_window_edges(self):
        base = self.record([(0, "0"), (400, "1"), (900, "1")], [(400, "can1 185#01")])
        for shift, agree in ((0, True), (150, True), (-150, True), (151, False), (-151, False)):
            for frames in ([(400 + shift, "can1 185#01")], [(400, "can1 185#01")]):
                moved = self.record([(0, "0"), (400 + shift, "1"), (900, "1")], frames)
                self.assertEqual(differences(base, moved, 150, {}) == [], agree, "shift %d" % shift)
            moved = self.record([(0, "0"), (400, "1"), (900, "1")], [(400 + shift, "can1 185#01")])
            self.assertEqual(differences(base, moved, 150, {}) == [], agree, "frame shift %d" % shift)

    def test_a_value_or_frame_or_device_on_one_side_only(self):
        base = self.record([(0, "0"), (100, "1"), (900, "1")], [(100, "can1 185#01")])
        for other in (self.record([(0, "0"), (100, "2"), (900, "2")], [(100, "can1 185#01")]),
                      self.record([(0, "0"), (100, "1"), (900, "1")], [(100, "can1 185#02")]),
                      self.record([(0, "0"), (100, "1"), (900, "1")], [])):
            self.assertNotEqual(differences(base, other, 150, {}), [])
        # A state shorter than the window on one side is one the other's reads may miss, unless it
        # leads somewhere else or lasts longer.
        for blip, agree in (([(0, "0"), (100, "2"), (110, "1"), (900, "1")], True),
                            ([(0, "2"), (10, "0"), (100, "1"), (900, "1")], True),
                            ([(0, "0"), (100, "2"), (110, "3"), (900, "3")], False),
                            ([(0, "0"), (100, "2"), (300, "1"), (900, "1")], False)):
            self.assertEqual(differences(base, self.record(blip, [(100, "can1 185#01")]), 150, {}) == [], agree,
                             blip)
        other = self.record([(0, "0"), (100, "1"), (900, "1")], [(100, "can1 185#01")])
        other[0]["played"] = ""
        self.assertNotEqual(differences(base, other, 150, {}), [])


class RealTime(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="field_log_realtime_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_every_case_agrees_with_its_virtual_time_replay(self):
        """Both replays of every shipped case, compared within one interval and the margin."""
        cases = shipped_cases(CASES)
        self.assertTrue(cases)
        for case in cases:
            with self.subTest(case=case):
                folder = os.path.join(CASES, case)
                expected = read_record(os.path.join(folder, "expected.csv"))[0]
                interval = int(expected.get("interval_ms", "100"))
                args = case_options(folder)[0]
                pairs = list(zip(args[::2], args[1::2]))
                tolerances = dict(expected["tolerance"])
                tolerances.update((v.split("=")[0], float(v.split("=")[1])) for k, v in pairs if k == "--tolerance")
                real = [a for k, v in pairs if k in REAL_TIME_OPTIONS for a in (k, v)]
                virtual = [a for k, v in pairs if k != "--tolerance" for a in (k, v)]
                common = [RIG, "--replay", os.path.join(folder, "frames.log"), "--record-interval", str(interval)]
                records = []
                for mode, extra in (("virtual", ["--virtual-time"] + virtual), ("real", real)):
                    path = os.path.join(self.dir, "%s.%s.csv" % (case, mode))
                    run = subprocess.run(common + extra + ["--record", path], stdin=subprocess.DEVNULL,
                                         capture_output=True, text=True, timeout=300)
                    self.assertEqual(run.returncode, 0, "%s in %s time:\n%s%s" % (case, mode, run.stdout[-2000:],
                                                                                run.stderr[-2000:]))
                    records.append(read_record(path))
                self.assertTrue(records[1][1], "%s: the real-time record has no rows" % case)
                found = differences(records[0], records[1], interval + SCHEDULING_MARGIN_MS, tolerances)
                self.assertEqual(found, [], "%s: %d differences:\n%s" % (case, len(found), "\n".join(found[:30])))


if __name__ == "__main__":
    RIG, CASES = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
