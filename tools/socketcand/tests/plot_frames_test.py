"""scripts/plot_frames.py: the decoding of the frames it draws, and the picture itself.

Run by ctest with Debian's interpreter: plot_frames_test.py SCRIPT WORK_DIR
"""
import importlib.util
import os
import subprocess
import sys
import unittest

import can

SCRIPT = None
WORK_DIR = None


def load_script():
    found = importlib.util.spec_from_file_location("plot_frames", SCRIPT)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


class DecodingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.plot = load_script()

    def test_messages_decode_to_kind_number_flags_and_value(self):
        # The node's own messages, byte for byte, and what they carry.
        cases = [
            ("00 00 00 0A 00 00 00 00", 0, 0, 0, False, False),        # heartbeat, 16-bit 0
            ("02 22 00 07 01 00 00 00", 2, 34, 1, False, True),        # calibrate depth, ack expected
            ("02 29 00 59 00 00 00 00", 2, 41, 0.0, True, False),      # save-hole level request
            ("02 01 00 5B 00 00 B4 42", 2, 1, 90.0, False, False),     # yaw, float
            ("02 02 00 3B C0 C2 DA 06", 2, 2, 115000000, False, False),  # longitude, signed 32-bit
            ("02 04 00 3B FE FF FF FF", 2, 4, -2, False, False),       # altitude, signed
            ("02 05 00 03 FF 00 00 00", 2, 5, 255, False, False),      # unsigned byte
            ("02 05 00 23 FF 00 00 00", 2, 5, -1, False, False),       # signed byte
            ("02 0A 00 2B FF 7F 00 00", 2, 10, 32767, False, False),   # signed 16-bit
            ("02 0A 00 1B FF FF FF 7F", 2, 10, 2147483647, False, False),  # unsigned 32-bit
        ]
        for text, kind, number, value, requested, expects_ack in cases:
            with self.subTest(text):
                message = self.plot.decode_message(bytes.fromhex(text))
                self.assertEqual((message["kind"], message["number"], message["requested"],
                                  message["expects_ack"]), (kind, number, requested, expects_ack))
                self.assertEqual(message["value"], value)

    def test_acknowledgements_carry_ok_and_no_value(self):
        for text, ok in [("03 1E 01 00 00 00 00 00", True), ("03 22 00 00 00 00 00 00", False)]:
            with self.subTest(text):
                message = self.plot.decode_message(bytes.fromhex(text))
                self.assertEqual((message["kind"], message["ok"], message["value"]), (3, ok, None))

    def test_a_float_decodes_within_float_precision(self):
        message = self.plot.decode_message(bytes.fromhex("02 0B 00 5B 52 06 9E 3F"))
        self.assertAlmostEqual(message["value"], 1.23456789, places=6)

    def test_frames_are_told_apart_by_identifier(self):
        def frame(identifier, extended, data):
            return can.Message(arbitration_id=identifier, is_extended_id=extended, data=bytes.fromhex(data))

        classify = self.plot.classify
        self.assertEqual(classify(frame(0x1F10005B, True, "00 00 00 0A 00 00 00 00"))[:2], ("out", 0x5B))
        self.assertEqual(classify(frame(0x1F20005B, True, "03 1E 01 00 00 00 00 00"))[:2], ("in", 0x5B))
        self.assertEqual(classify(frame(0x000, False, "01 05 00 00 00 00 00 00")), ("activation", 5, "NMT start"))
        self.assertEqual(classify(frame(0x606, False, "2F 02 20 00 00 00 00 00")),
                         ("activation", 6, "SDO write 0x2002"))
        # Not the protocol's: another 29-bit identifier, a short frame, an unknown kind, other CANopen traffic.
        for other in [frame(0x1F30005B, True, "00 00 00 0A 00 00 00 00"), frame(0x1F10005B, True, "00 00"),
                      frame(0x1F10005B, True, "07 00 00 0A 00 00 00 00"), frame(0x185, False, "01 02"),
                      frame(0x000, False, "02 05")]:
            with self.subTest(other):
                self.assertIsNone(classify(other))


class PictureTest(unittest.TestCase):
    def run_script(self, *args):
        return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True, timeout=120)

    def test_a_log_becomes_a_png(self):
        log = os.path.join(WORK_DIR, "plot_frames_test.log")
        out = os.path.join(WORK_DIR, "plot_frames_test.png")
        lines = ["(1736934000.000000) can1 000#0105000000000000",
                 "(1736934000.001000) can1 605#2F02200000000000",
                 "(1736934000.010000) can2 1F10005B#0000000A00000000",
                 "(1736934000.020000) can2 1F10005B#0201005B0000B442",
                 "(1736934000.030000) can2 1F10005B#0222000701000000",
                 "(1736934000.040000) can2 1F20005B#0322010000000000",
                 "(1736934000.050000) can2 1F20005B#0228005B0000C842",
                 "(1736934000.060000) can1 185#0102"]
        with open(log, "w") as f:
            f.write("\n".join(lines) + "\n")
        if os.path.exists(out):
            os.remove(out)
        result = self.run_script(log, out)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_a_missing_or_empty_log_is_one_line_and_exit_1(self):
        empty = os.path.join(WORK_DIR, "plot_frames_empty.log")
        open(empty, "w").close()
        for log in [os.path.join(WORK_DIR, "no_such.log"), empty]:
            with self.subTest(log):
                result = self.run_script(log, os.path.join(WORK_DIR, "never.png"))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)


if __name__ == "__main__":
    SCRIPT, WORK_DIR = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main(verbosity=2)
