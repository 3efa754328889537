#!/usr/bin/python3
"""The signal database as Debian's python3-canmatrix reads it: it loads without a
complaint, hand-made frames decode to their values, and the frames of a sensor_rig
log decode to what the nodes report.

Usage: dbc_test.py DBC ALL_TYPES SENSOR_RIG PLOT_FRAMES [unittest options]
  DBC          the shipped database (the example tree's)
  ALL_TYPES    prints a database with one value per type code, numbered 100 + code
  SENSOR_RIG   the rig, run for a session
  PLOT_FRAMES  scripts/plot_frames.py, whose array decoding must equal canmatrix's
"""
import contextlib
import importlib.util
import io
import logging
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import can

# The optional formats canmatrix cannot load (ldf, xls, ...) are named on import; not ours.
logging.getLogger("canmatrix.formats").setLevel(logging.ERROR)
import canmatrix  # noqa: E402
import canmatrix.formats  # noqa: E402

logging.getLogger("canmatrix.formats").setLevel(logging.NOTSET)

for _name in ("ZYSENSORS_CANDUMP", "MODEM_STATUS_HOSTS"):
    os.environ.pop(_name, None)

DBC = ALL_TYPES = RIG = PLOT = None

TO_CONTROLLER, FROM_CONTROLLER = 0x1F100000, 0x1F200000
DEVICE = 91  # the example tree's protocol node


def load(text):
    """(database, what canmatrix logged or printed while loading it)."""
    complaints = io.StringIO()
    handler = logging.StreamHandler(complaints)
    handler.setLevel(logging.DEBUG)
    logger = logging.getLogger("canmatrix")
    logger.addHandler(handler)
    level = logger.level
    logger.setLevel(logging.DEBUG)
    try:
        with contextlib.redirect_stdout(complaints), contextlib.redirect_stderr(complaints):
            db = canmatrix.formats.loads_flat(text, import_type="dbc")
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
    return db, complaints.getvalue()


def shipped():
    with open(DBC, encoding="iso-8859-1") as f:
        return f.read()


def all_types():
    return subprocess.run([ALL_TYPES], check=True, capture_output=True, text=True, timeout=30).stdout


def extended(identifier):
    return canmatrix.ArbitrationId(identifier, extended=True)


def message(kind, number, flags, payload, ack=0):
    return bytes([kind, number, ack, flags]) + bytes.fromhex(payload).ljust(4, b"\0")


def value(decoded, name):
    return float(decoded[name].phys_value)


def payload(frame):
    """The payload signals of a protocol message (bytes 4 to 7), one per value number."""
    return [s for s in frame.signals if s.mux_val is not None and int(s.start_bit) == 32]


# The protocol node's catalogue: number -> (name in its code, unit of the value the node is given).
CATALOGUE = {
    0: ("wHeartbeatStatus", ""), 1: ("rYaw", "deg"), 2: ("diLongitude", "deg"), 3: ("diLatitude", "deg"),
    4: ("diAltitude", "m"), 5: ("bySatellites", ""), 6: ("byDilution", ""), 10: ("diSetHoleDepthVertical", ""),
    11: ("rSetHoleYaw", "rad"), 12: ("rSetHoleAngleY", "rad"), 13: ("diSetHoleLat", ""), 14: ("diSetHoleLon", ""),
    15: ("diSetHoleAlt", ""), 16: ("diSetHoleLength", "m"), 17: ("isSetHoleLatKm", ""), 18: ("isSetHoleLonKm", ""),
    20: ("diActualHoleLat", ""), 21: ("diActualHoleLon", ""), 22: ("diActualHoleAlt", ""),
    23: ("isActualHoleLatKm", ""), 24: ("isActualHoleLonKm", ""), 25: ("rActualYaw", "rad"),
    26: ("rActualAngleY", "rad"), 27: ("diActualHoleDepthVertical", ""), 30: ("byStartDrill", ""),
    31: ("byTargetDepthReached", ""), 32: ("byHoleFinished", ""), 33: ("byDisableDrilling", ""),
    34: ("byDepthCalibration", ""), 40: ("rKorvexLength", "m"), 41: ("rSaveHoleLevel", "m"),
}


class Database(unittest.TestCase):
    def test_loads_without_a_complaint_and_describes_the_trees_frames(self):
        for name, text in [("shipped", shipped()), ("every type code", all_types())]:
            with self.subTest(name):
                db, complaints = load(text)
                self.assertEqual(complaints, "")
                self.assertTrue(db.frames)
        db, _ = load(shipped())
        frames = {(f.arbitration_id.id, f.arbitration_id.extended): f.name for f in db.frames}
        self.assertEqual(frames, {
            (TO_CONTROLLER + DEVICE, True): "ToController_91", (FROM_CONTROLLER + DEVICE, True): "FromController_91",
            (0x000, False): "NMT", (0x605, False): "SdoRequest_5", (0x606, False): "SdoRequest_6",
            (0x585, False): "SdoResponse_5", (0x586, False): "SdoResponse_6",
            (0x705, False): "Heartbeat_5", (0x706, False): "Heartbeat_6",
            (0x185, False): "Reading_5", (0x186, False): "Reading_6"})
        out = db.frame_by_name("ToController_91")
        numbers = sorted(s.mux_val for s in payload(out))
        self.assertEqual(numbers, sorted(CATALOGUE))
        heartbeat = out.signal_by_name("wHeartbeatStatus")
        self.assertEqual((heartbeat.cycle_time, out.signal_by_name("rYaw").cycle_time), (500, 200))
        incoming = db.frame_by_name("FromController_91")
        self.assertEqual(sorted(s.mux_val for s in payload(incoming)), [40, 41])

    def test_every_catalogue_value_has_its_name_and_unit_and_every_cyclic_message_its_cycle(self):
        db, _ = load(shipped())
        for frame_name, numbers in [("ToController_91", CATALOGUE), ("FromController_91", [40, 41])]:
            signals = {s.mux_val: s for s in payload(db.frame_by_name(frame_name))}
            for number in numbers:
                with self.subTest(frame_name, number=number):
                    name, unit = CATALOGUE[number]
                    self.assertEqual((signals[number].name, signals[number].unit), (name, unit))
        cycles = {f.name: (f.cycle_time, sorted({s.cycle_time for s in f.signals if s.cycle_time})) for f in db.frames
                  if f.cycle_time or any(s.cycle_time for s in f.signals)}
        self.assertEqual(cycles, {"ToController_91": (200, [200, 500]), "Heartbeat_5": (100, [100]),
                                  "Heartbeat_6": (100, [100]), "Reading_5": (100, [100]), "Reading_6": (100, [100])})

    def test_each_kind_of_frame_decodes_to_the_signals_it_carries_and_no_others(self):
        db, _ = load(shipped())
        flags = ["NotHeartbeat", "ExpectsAck", "TypeCode"]
        cases = [  # direction, message, the signals it decodes to
            ("heartbeat", TO_CONTROLLER, message(0, 0, 0x0A, "0000"), ["Kind", "wHeartbeatStatus"]),
            ("position", TO_CONTROLLER, message(2, 2, 0x3B, "C0C2DA06"),
             ["Kind", "NotRequest", "ValueNo", "diLongitude"]),
            ("command value", TO_CONTROLLER, message(2, 34, 0x07, "01"),
             ["Kind", "NotRequest", "ValueNo", "byDepthCalibration"]),
            ("request", TO_CONTROLLER, message(2, 41, 0x59, ""), ["Kind", "NotRequest", "RequestedValueNo"]),
            ("controller's value", FROM_CONTROLLER, message(2, 40, 0x5B, "00006040"),
             ["Kind", "NotRequest", "ValueNo", "rKorvexLength"]),
            ("controller's answer", FROM_CONTROLLER, message(2, 41, 0x5B, "00004441"),
             ["Kind", "NotRequest", "ValueNo", "rSaveHoleLevel"]),
            ("acknowledgement", FROM_CONTROLLER, message(3, 34, 0x00, "", ack=1), ["Kind", "AckValueNo", "AckResult"]),
        ]
        for what, base, data, expected in cases:
            with self.subTest(what):
                decoded = db.decode(extended(base + DEVICE), data)
                self.assertEqual(sorted(decoded), sorted(expected + flags))

    def test_a_malformed_database_is_complained_about(self):
        # The check above is worth something only if a broken line shows.
        broken = shipped().replace(" SG_ rYaw m1 : 32|32@1-", " SG_ rYaw m1 : 32|32@1x", 1)
        self.assertNotEqual(load(broken)[1], "")

    def test_a_hand_made_frame_per_type_decodes_to_its_value(self):
        db, _ = load(all_types())
        cases = [  # type code, payload bytes as sent (little-endian), value
            (0, "FF", 255), (0, "00", 0),
            (4, "80", -128), (4, "FF", -1), (4, "7F", 127),
            (1, "FFFF", 65535), (1, "3412", 0x1234),
            (5, "0080", -32768), (5, "FF7F", 32767), (5, "FEFF", -2),
            (3, "FFFFFFFF", 4294967295), (3, "78563412", 0x12345678),
            (7, "00000080", -2147483648), (7, "FFFFFF7F", 2147483647), (7, "FEFFFFFF", -2),
            (11, "0000B442", 90.0), (11, "52069E3F", 1.23456789), (11, "000020C1", -10.0),
        ]
        for code, payload, expected in cases:
            with self.subTest(code=code, payload=payload):
                number = 100 + code
                data = message(2, number, 0x03 | code << 3, payload)
                decoded = db.decode(extended(TO_CONTROLLER + 1), data)
                self.assertEqual(int(decoded["TypeCode"].raw_value), code)
                if code == 11:
                    self.assertAlmostEqual(value(decoded, f"Value{number}"), expected, places=6)
                else:
                    self.assertEqual(value(decoded, f"Value{number}"), expected)

    def test_the_nodes_messages_decode_in_physical_units(self):
        db, _ = load(shipped())
        cases = [  # value number, flag byte, payload, signal, value, unit
            (0, 0x0A, "0000", "wHeartbeatStatus", 0, ""),
            (1, 0x5B, "1F05B442", "rYaw", 90.01, "deg"),
            (2, 0x3B, "C0C2DA06", "diLongitude", 11.5, "deg"),
            (3, 0x3B, "0046C323", "diLatitude", 60.0, "deg"),
            (4, 0x3B, "6CE20100", "diAltitude", 123.5, "m"),
            (4, 0x3B, "FEFFFFFF", "diAltitude", -0.002, "m"),
            (6, 0x03, "0C", "byDilution", 1.2, ""),
            (16, 0x3F, "70110100", "diSetHoleLength", 7.0, "m"),
            (12, 0x5F, "0000803E", "rSetHoleAngleY", 0.25, "rad"),
            (34, 0x07, "01", "byDepthCalibration", 1, ""),
        ]
        for number, flags, payload, name, expected, unit in cases:
            with self.subTest(name=name, payload=payload):
                decoded = db.decode(extended(TO_CONTROLLER + DEVICE), message(2 if number else 0, number, flags, payload))
                self.assertAlmostEqual(value(decoded, name), expected, places=5)
                self.assertEqual(decoded[name].signal.unit, unit)
                self.assertEqual(len([s for s in decoded if int(decoded[s].signal.start_bit) == 32]), 1)
        answers = [  # the controller's acknowledgements and values
            (message(3, 33, 0x00, "", ack=0), "AckResult", "not ok"),
            (message(3, 34, 0x00, "", ack=1), "AckResult", "ok"),
            (message(2, 40, 0x5B, "00006040"), "rKorvexLength", 3.5),
            (message(2, 41, 0x5B, "00004441"), "rSaveHoleLevel", 12.25),
        ]
        for data, name, expected in answers:
            with self.subTest(data=data.hex()):
                decoded = db.decode(extended(FROM_CONTROLLER + DEVICE), data)
                if isinstance(expected, str):
                    self.assertEqual(decoded[name].signal.values[int(decoded[name].raw_value)], expected)
                    self.assertEqual(decoded["Kind"].signal.values[int(decoded["Kind"].raw_value)], "acknowledgement")
                else:
                    self.assertEqual(value(decoded, name), expected)


    def test_the_units_frames_decode_in_metres_and_states(self):
        db, _ = load(shipped())
        standard = canmatrix.ArbitrationId(0x185, extended=False)
        decoded = db.decode(standard, bytes.fromhex("881300501400" "5A07"))
        self.assertAlmostEqual(value(decoded, "DistanceMin"), 0.5, places=9)
        self.assertAlmostEqual(value(decoded, "DistanceMax"), 0.52, places=9)
        self.assertEqual(decoded["DistanceMin"].signal.unit, "m")
        self.assertEqual(value(decoded, "Quality"), 90)
        self.assertEqual(decoded["ReadingStatus"].signal.values[7], "Distance out of measuring range")
        negative = db.decode(standard, bytes.fromhex("589EFF000080" "0001"))
        self.assertAlmostEqual(value(negative, "DistanceMin"), -2.5, places=9)
        self.assertAlmostEqual(value(negative, "DistanceMax"), -838.8608, places=9)
        beat = db.decode(canmatrix.ArbitrationId(0x706, extended=False), bytes([0x7F]))
        self.assertEqual(beat["NmtState"].signal.values[int(beat["NmtState"].raw_value)], "pre-operational")
        self.assertEqual(db.frame_by_name("Heartbeat_6").size, 1)
        self.assertEqual(db.frame_by_name("Reading_5").signal_by_name("Quality").cycle_time, 100)


def float32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


class RigLog(unittest.TestCase):
    """One sensor_rig session: drilling length, a drill start with a planned hole and
    the save-hole level; its frame log through the database against what the nodes
    report (the status line, the command results) and what the rig gives them."""

    # The position the rig gives the protocol node (README, sensor_rig).
    POSITION = {"rYaw": 90.0, "diLongitude": 11.5, "diLatitude": 60.0, "diAltitude": 123.5, "bySatellites": 9,
                "byDilution": 1.25}
    HOLE = {"rSetHoleYaw": 0.5, "rSetHoleAngleY": 0.3, "diSetHoleLength": 7.125}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.log = os.path.join(cls.tmp, "rig.log")
        rig = subprocess.Popen([RIG, "--seconds", "6", "--candump", cls.log], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        typed = [(0.3, "set length 3.5"),
                 (1.0, f"start {cls.HOLE['rSetHoleYaw']} {cls.HOLE['rSetHoleAngleY']} {cls.HOLE['diSetHoleLength']}"),
                 (1.0, "set level 12.375"), (0.1, "level"), (1.0, "set length 4.2")]
        for pause, line in typed:
            time.sleep(pause)
            rig.stdin.write(line + "\n")
            rig.stdin.flush()
        out, err = rig.communicate(timeout=60)
        cls.output, cls.code, cls.stderr = out.splitlines(), rig.returncode, err

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.tmp])

    def setUp(self):
        self.assertEqual(self.code, 0, self.stderr)
        self.db, complaints = load(shipped())
        self.assertEqual(complaints, "")
        self.frames = list(can.CanutilsLogReader(self.log))

    def decoded(self):
        """(direction, kind label, number, requested, decoded) of every protocol frame."""
        result = []
        for frame in self.frames:
            if not frame.is_extended_id:
                continue
            described = self.db.frame_by_id(extended(frame.arbitration_id))
            self.assertIsNotNone(described, f"{frame.arbitration_id:X} is not in the database")
            decoded = described.decode(bytes(frame.data))
            kind = decoded["Kind"].signal.values[int(decoded["Kind"].raw_value)]
            requested = "RequestedValueNo" in decoded
            direction = "out" if frame.arbitration_id & ~0xFF == TO_CONTROLLER else "in"
            result.append((direction, kind, frame.data[1], requested, decoded))
        return result

    def values(self, direction, name):
        return [value(d, name) for dr, kind, _, requested, d in self.decoded()
                if dr == direction and kind in ("value", "heartbeat") and not requested and name in d]

    def test_every_protocol_frame_decodes_to_what_the_nodes_report(self):
        decoded = self.decoded()
        self.assertGreater(len(decoded), 150, "six seconds of the node's messages and the controller's")

        # Positions: as given, within the wire's resolution; the yaw alternates with
        # the node's 0.01 degree offset that keeps a steady value changing.
        for name, given in self.POSITION.items():
            with self.subTest(name):
                sent = self.values("out", name)
                self.assertGreaterEqual(len(sent), 20, "every 200 ms")
                signal = self.db.frame_by_name("ToController_91").signal_by_name(name)
                resolution = float(signal.factor)
                for v in sent:
                    if name == "rYaw":
                        self.assertTrue(math.isclose(v, float32(given)) or math.isclose(v, float32(given + 0.01)), v)
                    else:
                        self.assertLessEqual(abs(v - given), resolution, v)

        # The drilling length the node reports in the status line is the controller's, as decoded.
        lengths = self.values("in", "rKorvexLength")
        reported = [float(m.group(1)) for m in map(re.compile(r"Drill healthy, length ([-\d.e+]+) m").search,
                                                   self.output) if m]
        self.assertIn(3.5, reported, "\n".join(self.output))
        self.assertIn(float32(4.2), [float32(r) for r in reported])
        for r in reported:
            self.assertTrue(any(math.isclose(r, v, rel_tol=1e-6, abs_tol=1e-9) for v in lengths), r)

        # The save-hole level the node reports is the controller's answer.
        level = [float(m.group(1)) for m in map(re.compile(r"^level: ANSWER_RECEIVED_OK .*save-hole level "
                                                           r"([-\d.e+]+) \(done\)$").search, self.output) if m]
        self.assertEqual(level, [12.375], "\n".join(self.output))
        self.assertEqual(self.values("in", "rSaveHoleLevel"), [12.375])

        # The planned hole of the drill start, as typed, within the wire's resolution.
        self.assertIn("start: COMMAND_SENT_OK_FINISHED", "\n".join(self.output))
        for name, given in self.HOLE.items():
            with self.subTest(name):
                sent = self.values("out", name)
                self.assertTrue(sent, name)
                if name == "diSetHoleLength":
                    self.assertTrue(all(abs(v - given) <= 1e-4 for v in sent), sent)
                else:
                    self.assertTrue(all(v == float32(given) for v in sent), sent)

    def test_the_plots_array_decoding_equals_canmatrix_for_every_frame(self):
        found = importlib.util.spec_from_file_location("plot_frames", PLOT)
        plot = importlib.util.module_from_spec(found)
        found.loader.exec_module(plot)
        log = plot.read_log(self.log)
        self.assertEqual(len(log.time), len(self.frames))
        compared = 0
        for frame in self.db.frames:
            rows = [i for i, f in enumerate(self.frames) if f.arbitration_id == frame.arbitration_id.id
                    and f.is_extended_id == frame.arbitration_id.extended]
            for signal in frame.signals:
                arrays = plot.signal_values(signal, log.payload[rows])
                for i, got in zip(rows, arrays):
                    decoded = frame.decode(bytes(self.frames[i].data))
                    if signal.name in decoded:
                        # canmatrix scales in decimal arithmetic, the arrays in binary.
                        self.assertTrue(math.isclose(float(got), float(decoded[signal.name].phys_value),
                                                     rel_tol=1e-12), (frame.name, signal.name, got))
                        compared += 1
        self.assertGreater(compared, 1000)


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    DBC, ALL_TYPES, RIG, PLOT = (os.path.abspath(a) for a in sys.argv[1:5])
    del sys.argv[1:5]
    unittest.main(verbosity=2)
