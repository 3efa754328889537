"""scripts/plot_frames.py: reading a log into arrays, decoding it through the signal
database, and the picture.

Run by ctest with Debian's interpreter: plot_frames_test.py SCRIPT WORK_DIR
"""
import importlib.util
import os
import subprocess
import sys
import unittest

import numpy as np

SCRIPT = None
WORK_DIR = None


def load_script():
    found = importlib.util.spec_from_file_location("plot_frames", SCRIPT)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def write(name, text):
    path = os.path.join(WORK_DIR, name)
    with open(path, "w") as f:
        f.write(text)
    return path


# A short session of device 91 (0x5B): heartbeats with one late and a status change,
# a position value, a command acknowledged ok and one not ok, the save-hole-level
# request and its answer, a unit's start and reading; and frames the database does not describe.
SESSION = "\n".join([
    "(1000.000000) can2 1F10005B#0000000A00000000",
    "(1000.010000) can2 1F10005B#0202003BC0C2DA06",
    "(1000.020000) can1 000#0105000000000000",
    "(1000.021000) can1 605#2F02200000000000",
    "(1000.022000) can1 585#6002200000000000",
    "(1000.500000) can2 1F10005B#0000000A00000000",
    "(1000.600000) can2 1F10005B#0222000701000000",
    "(1000.610000) can2 1F20005B#0322010000000000",
    "(1000.700000) can2 1F10005B#0221000701000000",
    "(1000.710000) can2 1F20005B#0321000000000000",
    "(1000.800000) can2 1F10005B#0229005900000000",
    "(1000.810000) can2 1F20005B#0229005B00004441",
    "(1001.000000) can2 1F10005B#0000000A00000000",
    "(1002.200000) can2 1F10005B#0000000A00000000",
    "(1002.700000) can2 1F10005B#0000000A01000000",
    "(1002.800000) can2 1F100010#0240000B00000000",
    "(1002.850000) can1 185#881300501400" "5A01",
    "(1002.900000) can1 123#0102",
    "(1003.000000) can2 1F10005B#0202",
]) + "\n"


class ReadingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.plot = load_script()

    def test_frames_become_arrays_with_the_bytes_as_a_little_endian_number(self):
        path = write("arrays.log", "\n".join([
            "(1.500000) can1 000#0105",
            "",
            "(1.600000) can2 1F10005B#0102030405060708",
            "(1.700000) can2 123#",
            "(1.800000) can2 123#R",
            "(1.900000) can0 123##1AABB",
        ]) + "\n")
        log = self.plot.read_log(path)
        self.assertEqual(log.time.tolist(), [1.5, 1.6, 1.7, 1.8, 1.9])
        self.assertEqual(log.ident.tolist(), [0x000, 0x1F10005B, 0x123, 0x123, 0x123])
        self.assertEqual(log.extended.tolist(), [False, True, False, False, False])
        remote = self.plot.REMOTE  # remote and CAN FD frames: never decoded
        self.assertEqual(log.length.tolist(), [2, 8, 0, remote, remote])
        self.assertEqual(log.payload.tolist(), [0x0501, 0x0807060504030201, 0, 0, 0])
        self.assertEqual([log.channels[c] for c in log.channel], ["can1", "can2", "can2", "can2", "can0"])
        self.assertEqual(log.warnings, [])

    def test_other_writers_lines_read_as_the_replay_reads_them(self):
        # The lines of sensor_rig's replay test (CandumpLog.ReadsOtherWritersLines): python-can's
        # direction flag after the frame is ignored, as the replay ignores it.
        cases = [  # line, time, identifier, length
            ("(1.5) can0 123#11", 1.5, 0x123, 1),
            ("(0000000002.000001) can3 1F20005B#03220100 R", 2.000001, 0x1F20005B, 4),
            ("(7.000000) can1 123#R8", 7.0, 0x123, self.plot.REMOTE),
            ("(7.0000009) can1 123#", 7.0000009, 0x123, 0),
            ("(1.0) vcan0 123#11 R", 1.0, 0x123, 1),
            ("(1.0) can5 123#R", 1.0, 0x123, self.plot.REMOTE),
            ("(1.0) can10 123#", 1.0, 0x123, 0),
            ("(1.0) vcan0 123#11 T", 1.0, 0x123, 1),
        ]
        for line, time, ident, length in cases:
            with self.subTest(line):
                log = self.plot.read_log(write("other.log", line + "\n"))
                self.assertEqual((log.time.tolist(), log.ident.tolist(), log.length.tolist()),
                                 ([time], [ident], [length]))

    def test_python_cans_own_log_is_read(self):
        # Its logger writes each frame with " R" (received) or " T" (sent) after it.
        import can
        path = os.path.join(WORK_DIR, "python-can.log")
        writer = can.CanutilsLogWriter(path, channel="vcan0")
        for i, received in enumerate([True, False, True]):
            writer.on_message_received(can.Message(timestamp=1700000000.0 + i, arbitration_id=0x1F10005B,
                                                   is_extended_id=True, data=[2, 2, 0, 0x3B, i, 0, 0, 0],
                                                   is_rx=received))
        writer.stop()
        with open(path) as f:
            self.assertEqual([line.split()[-1] for line in f], ["R", "T", "R"])
        log = self.plot.read_log(path)
        self.assertEqual(log.ident.tolist(), [0x1F10005B] * 3)
        self.assertEqual((log.payload >> np.uint64(32)).tolist(), [0, 1, 2])

    def test_a_malformed_line_gives_its_number_and_a_short_quote(self):
        good = "(1.000000) can2 123#00\n"
        for bad in ["garbage", "(1.0) can2 123#0", "(1.0) can2 123#001122334455667788", "(1.0) can2 123456789#00",
                    "1.0 can2 123#00", "(x) can2 123#00", "(1.0) can2 123#-1", "(1.0) can2 123", "(1.0) can2 1" + "0" * 10**6]:
            with self.subTest(bad[:40]):
                path = write("malformed.log", good + bad + "\n" + good)
                with self.assertRaises(ValueError) as caught:
                    self.plot.read_log(path)
                self.assertIn("malformed.log:2:", str(caught.exception))
                self.assertLess(len(str(caught.exception)), len(path) + 150)

    def test_a_last_line_without_its_end_is_kept_or_left_out_with_a_warning(self):
        head = "(1.000000) can2 123#00\n(1.100000) can2 124#00\n"
        for tail, frames, warning in [("(1.2) can2 1F1000", 2, ":3: the last line is cut short; drawn up to line 2"),
                                      ("(1.2) can2 125#001", 2, ":3: the last line is cut short"),
                                      ("(1.2) can2 125#0011", 3, ":3: the last line has no line end")]:
            with self.subTest(tail):
                log = self.plot.read_log(write("cut.log", head + tail))
                self.assertEqual(len(log.time), frames)
                self.assertEqual(len(log.warnings), 1)
                self.assertIn(warning, log.warnings[0])


class DecodingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.plot = load_script()
        cls.db = cls.plot.load_dbc(cls.plot.DEFAULT_DBC)
        cls.log = cls.plot.read_log(write("session.log", SESSION))

    def test_the_session_decodes_through_the_database(self):
        protocol, heartbeats, series, activation, summary = self.plot.decode(self.log, self.db)
        [(_, times, status, expected)] = heartbeats
        self.assertEqual(expected, 500)
        self.assertEqual(np.round(np.diff(times) * 1000).tolist(), [500, 500, 1200, 500])
        self.assertEqual(status.tolist(), [0, 0, 0, 0, 1])

        found = {s.label: (s.unit, s.value.tolist(), s.incoming) for s in series}
        self.assertEqual(found["2 diLongitude"], ("deg", [11.5], False))
        self.assertEqual(found["41 rSaveHoleLevel (from the controller)"], ("m", [12.25], True))
        # A request carries no value, nor does an acknowledgement.
        self.assertEqual(found["unit 5 DistanceMax"], ("m", [0.52], True))
        self.assertEqual(sorted(found), ["2 diLongitude", "33 byDisableDrilling", "34 byDepthCalibration",
                                         "41 rSaveHoleLevel (from the controller)", "unit 5 DistanceMax",
                                         "unit 5 DistanceMin"])

        incoming = next(p for p in protocol if p.direction == "in")
        acks = incoming.kind == 3
        self.assertEqual(list(zip(incoming.number[acks].tolist(), incoming.ack_ok[acks].tolist())),
                         [(34, True), (33, False)])
        outgoing = next(p for p in protocol if p.direction == "out")
        self.assertEqual(outgoing.number[outgoing.requested].tolist(), [41])

        self.assertEqual({row: len(t) for row, t in activation.items()},
                         {"NMT start": 1, "SDO write": 1, "SDO answer": 1})
        # Another device, a frame of another identifier, and one of the database's with another length.
        self.assertEqual(summary, "not decoded: 2 frames of 2 identifiers not in the database (123 .. 1F100010), "
                                  "1 of its identifiers with another length or remote")

    def test_a_database_that_does_not_load_cleanly_is_refused(self):
        with open(self.plot.DEFAULT_DBC, encoding="iso-8859-1") as f:
            text = f.read().replace("@1-", "@1x", 1)
        with self.assertRaises(ValueError):
            self.plot.load_dbc(write("broken.dbc", text))


class GapTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.plot = load_script()

    def test_a_gap_is_more_than_twice_the_cycle_time(self):
        # Times in binary fractions, so that the boundary is exact.
        cases = [  # times (s), cycle (ms), indices after which a gap begins
            ([0, 0.25, 0.75, 1.265625], 250, [2]),  # 0.5 s is twice the cycle: no gap; just over it is one
            ([0, 0.25, 0.5], 250, []),
            ([0, 16.0], 250, [0]),
            ([0, 16.0], 0, []),  # not cyclic: no cycle to measure against
            ([0], 250, []),
        ]
        for times, cycle, expected in cases:
            with self.subTest(times=times, cycle=cycle):
                self.assertEqual(self.plot.gaps(np.array(times, dtype=float), cycle).tolist(), expected)

    def test_a_cyclic_values_line_breaks_at_an_outage_and_the_hole_is_shaded(self):
        # The position value every 200 ms for 2 s, 16 s of nothing (the device process killed), 2 s again.
        stamps = [1000 + 0.2 * i for i in range(11)] + [1018 + 0.2 * i for i in range(11)]
        log = write("outage.log", "".join(f"({t:.6f}) can2 1F10005B#0202003BC0C2DA06\n" for t in stamps))
        figure = self.plot.build_figure(self.plot.read_log(log), self.plot.load_dbc(self.plot.DEFAULT_DBC), "outage")
        [ax] = [a for a in figure.axes if a.get_title().startswith("Values sent every 200 ms")]
        [position] = [line for line in ax.get_lines() if line.get_label() == "2 diLongitude"]
        y = np.asarray(position.get_ydata(), dtype=float)
        self.assertEqual(np.flatnonzero(np.isnan(y)).tolist(), [11], "one break, after the last frame before the hole")
        [hole] = [c for c in ax.collections if "twice the cycle time (1)" in c.get_label()]
        [(x0, _), (x1, _)] = [hole.get_paths()[0].vertices.min(axis=0), hole.get_paths()[0].vertices.max(axis=0)]
        self.assertAlmostEqual(x0, 2.0, places=3)
        self.assertAlmostEqual(x1, 18.0, places=3)


class PictureTest(unittest.TestCase):
    def run_script(self, *args):
        return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True, timeout=120)

    def test_legends_sit_outside_the_axes(self):
        plot = load_script()
        figure = plot.build_figure(plot.read_log(write("legends.log", SESSION)), plot.load_dbc(plot.DEFAULT_DBC),
                                   "legends")
        figure.canvas.draw()
        with_legend = [ax for ax in figure.axes if ax.get_legend() is not None]
        self.assertGreaterEqual(len(with_legend), 4)
        for ax in with_legend:
            self.assertGreaterEqual(ax.get_legend().get_window_extent().x0, ax.get_window_extent().x1,
                                    ax.get_title())

    def test_a_log_becomes_a_png_and_a_cut_one_too_with_a_warning(self):
        for name, text, warnings in [("whole", SESSION, 0), ("cut", SESSION + "(1003.1) can2 1F10005B#02", 1)]:
            with self.subTest(name):
                out = os.path.join(WORK_DIR, f"plot_frames_{name}.png")
                if os.path.exists(out):
                    os.remove(out)
                result = self.run_script(write(f"{name}.log", text), out)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), warnings, result.stderr)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_a_missing_empty_or_malformed_log_is_one_line_and_exit_1(self):
        for log, says in [(os.path.join(WORK_DIR, "no_such.log"), "No such file"), (write("empty.log", ""), "no frames"),
                          (write("bad.log", SESSION.replace("can1 123#0102", "can1 123#01020")), "bad.log:18:")]:
            with self.subTest(log):
                result = self.run_script(log, os.path.join(WORK_DIR, "never.png"))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                self.assertIn(says, result.stderr)


class WhatAnEngineerLooksForTest(unittest.TestCase):
    """The acknowledgement latencies, the units' states and the recorded node outputs."""

    @classmethod
    def setUpClass(cls):
        cls.plot = load_script()
        cls.db = cls.plot.load_dbc(cls.plot.DEFAULT_DBC)

    def test_each_acknowledgement_answers_the_latest_send_of_its_number(self):
        # 34 sent at 0 and again at 0.5 (a retry), acknowledged at 0.512; 33 acknowledged
        # after 7 ms; 32 never; the position value (no acknowledgement asked) is left out.
        log = self.plot.read_log(write("acks.log", "\n".join([
            "(10.000000) can2 1F10005B#0222000701000000",
            "(10.100000) can2 1F10005B#0221000701000000",
            "(10.107000) can2 1F20005B#0321000000000000",
            "(10.200000) can2 1F10005B#0220000701000000",
            "(10.300000) can2 1F10005B#0202003BC0C2DA06",
            "(10.500000) can2 1F10005B#0222000701000000",
            "(10.512000) can2 1F20005B#0322010000000000",
        ]) + "\n"))
        protocol = self.plot.decode(log, self.db)[0]
        found = self.plot.ack_latencies(protocol, self.plot.value_code_from(self.db, "acknowledgement"))
        rounded = {n: (np.round(t, 3).tolist(), [None if np.isnan(x) else round(x) for x in lat])
                   for n, (t, lat) in found.items()}
        self.assertEqual(rounded, {34: ([0.0, 0.5], [None, 12]), 33: ([0.1], [7]), 32: ([0.2], [None])})

    def test_the_units_quality_status_and_nmt_state_come_with_the_databases_texts(self):
        log = self.plot.read_log(write("units.log", "\n".join([
            "(5.000000) can1 705#05",
            "(5.010000) can1 185#881300501400" "5A01",
            "(5.100000) can1 185#881300501400" "0A05",
            "(5.200000) can1 705#7F",
        ]) + "\n"))
        quality, rows = self.plot.unit_states(log, self.db)
        [(label, _, values)] = quality
        self.assertEqual((label, values.tolist()), ("unit 5", [90.0, 10.0]))
        by_label = {r.label: r.state for r in rows}
        self.assertEqual(by_label["unit 5 NMT"], ["operational", "pre-operational"])
        self.assertEqual(by_label["unit 5 status"][0], "OK")
        self.assertNotEqual(by_label["unit 5 status"][1], "OK")

    def test_a_burst_of_state_changes_is_written_where_it_ended(self):
        cases = [  # times, states, the texts written (min gap 1 s)
            ([0, 5, 5.1, 5.2, 9], ["a", "b", "c", "d", "d"], [(0, "a"), (5, "d")]),
            ([0, 2, 4], ["a", "b", "a"], [(0, "a"), (2, "b"), (4, "a")]),
            ([0, 1], ["a", "a"], [(0, "a")]),
        ]
        for times, states, expected in cases:
            with self.subTest(states=states):
                self.assertEqual(self.plot.state_runs(times, states, 1.0)[1], expected)

    def test_a_record_file_is_drawn_on_the_logs_time_axis_and_constant_panels_are_low(self):
        record = write("outputs.csv", "\n".join([
            "# sensor_rig outputs",
            "time_s,node,has_position,position_m,health,quality,status,drilling_length_m,length_valid,command",
            "0,/Core/Sensors/Boom,1,0.315,1,90,No status,,,",
            "0,/Core/Sensors/Drill,,,1,,,3.5,1,none",
            "0.2,/Core/Sensors/Boom,0,,0,-1,Measurement too old,,,",
            "0.2,/Core/Sensors/Drill,,,1,,,3.5,1,start COMMAND_SENT_OK_WAITING_FOR_ACK",
        ]) + "\n")
        parsed = self.plot.read_record(record)
        self.assertEqual([v[0] for v in parsed.values], ["Boom position_m", "Drill drilling_length_m"])
        states = {r.label: r.state for r in parsed.states}
        self.assertEqual(states["Boom status"], ["No status", "Measurement too old"])
        self.assertEqual(states["Drill command"], ["none", "start COMMAND_SENT_OK_WAITING_FOR_ACK"])
        self.assertEqual([bool(self.plot.BAD_STATE.search(t)) for t in states["Boom status"] + states["Boom health"]],
                         [False, True, False, True])

        figure = self.plot.build_figure(self.plot.read_log(write("record.log", SESSION)), self.db, "record",
                                        parsed)
        titles = [ax.get_title() for ax in figure.axes]
        self.assertIn("Node outputs (--record): states", titles)
        [values] = [ax for ax in figure.axes if ax.get_title().startswith("Node outputs (--record): position")]
        self.assertEqual(values.get_xlim(), figure.axes[0].get_xlim())
        heights = {ax.get_title(): ax.get_position().height for ax in figure.axes}
        latency = next(h for t, h in heights.items() if t.startswith("Acknowledgement latency"))
        positions = next(h for t, h in heights.items() if t.startswith("Values sent every 200 ms, in degrees"))
        self.assertLess(positions, 0.75 * latency, "the constant position panel is drawn low")

    def test_a_record_file_without_its_columns_is_refused(self):
        with self.assertRaises(ValueError):
            self.plot.read_record(write("not_a_record.csv", "a,b\n1,2\n"))


if __name__ == "__main__":
    SCRIPT, WORK_DIR = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main(verbosity=2)
