#!/usr/bin/python3
"""The live rig as an engineer drives it by hand: frames typed onto a bus, a
replay that ends with its log, a bridge retried at once, and the screen of a
terminal while records and the status arrive during typing.

Usage: live_rig_e2e.py SENSOR_RIG [unittest options]
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import can

import rig_e2e
from rig_e2e import Rig


class TypedFrames(unittest.TestCase):
    def test_a_typed_frame_goes_on_its_bus_as_cansend_would_put_it(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "frames.log")
            rig = Rig("--seconds", "20", "--candump", log)
            self.addCleanup(rig.close)
            self.assertIsNotNone(rig.wait_line(r"^sensor_rig: running"), rig.stderr)
            rig.command("send can2 0AB#11.22.33")
            rig.command("send can1 1ABCDE00#R2")
            rig.command("send can9 123#11")
            self.assertIsNotNone(rig.wait_line(r"^error: send: the tree has no bus can9$"), rig.lines)
            rig.command("quit")
            self.assertEqual(rig.finish(), 0)
            typed = [(m.channel, m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.dlc, bytes(m.data))
                     for m in can.CanutilsLogReader(log) if m.arbitration_id in (0x0AB, 0x1ABCDE00)]
        self.assertEqual(typed, [("can2", 0x0AB, False, False, 3, b"\x11\x22\x33"),
                                 ("can1", 0x1ABCDE00, True, True, 2, b"")])


class ReplayEnd(unittest.TestCase):
    def write_log(self, tmp):
        """Three frames over 0.4 s, for a bus no node listens to."""
        recorded = os.path.join(tmp, "recorded.log")
        with open(recorded, "w") as f:
            for i, t in enumerate((0.0, 0.2, 0.4)):
                f.write(f"({1700000000.0 + t:.6f}) can2 0AB#{i:02X}\n")
        return recorded

    def run_rig(self, *args):
        rig = Rig(*args)
        self.addCleanup(rig.close)
        start = time.monotonic()
        code = rig.finish(timeout=20)
        return rig, code, time.monotonic() - start

    def test_a_replay_ends_the_run_with_its_log_and_the_last_status(self):
        with tempfile.TemporaryDirectory() as tmp:
            rig, code, took = self.run_rig("--replay", self.write_log(tmp))
        self.assertEqual(code, 0, rig.stderr)
        done = rig.lines.index("replay: done, 3 frames played, 0 refused")
        self.assertRegex(rig.lines[done + 1], r"\| replay 3/3 frames, 0 s left$")
        self.assertRegex(rig.lines[-1], r"^sensor_rig: stopped after \d+ ms$")
        self.assertLess(took, 10, "the run waited for quit")

    def test_keep_running_waits_for_the_end_it_was_given(self):
        with tempfile.TemporaryDirectory() as tmp:
            rig, code, took = self.run_rig("--replay", self.write_log(tmp), "--keep-running", "--seconds", "2.5")
        self.assertEqual(code, 0, rig.stderr)
        self.assertIn("replay: done, 3 frames played, 0 refused", rig.lines)
        stopped = int(rig.lines[-1].split()[-2])
        self.assertGreaterEqual(stopped, 2500, rig.lines)


class Reconnect(unittest.TestCase):
    # A --devices-only rig serving its buses, as the two-process tests start one.
    device_rig = rig_e2e.TwoProcesses.device_rig

    def test_reconnect_tries_a_lost_bench_at_once_instead_of_after_the_wait_the_status_shows(self):
        devices, port = self.device_rig()
        url = "socketcand://127.0.0.1:%s/can2" % port
        nodes = Rig("--bus", "2=" + url)
        self.addCleanup(nodes.close)
        self.assertIsNotNone(nodes.wait_line(r"\| %s up$" % url, timeout=20), nodes.lines[-3:])
        start = len(nodes.lines)
        nodes.command("reconnect")
        self.assertIsNotNone(nodes.wait_line(r"^reconnect: no bridge is waiting to try again$", start=start))

        devices.proc.send_signal(signal.SIGINT)
        self.assertEqual(devices.finish(), 0)
        # The back-off doubles from half a second: wait until the next try is 8 s or more away.
        waiting = nodes.wait_line(r"\| %s DOWN, next try in (8|9|10) s$" % url, timeout=30)
        self.assertIsNotNone(waiting, nodes.lines[-3:])
        seen = time.monotonic()
        self.device_rig(port)
        start = len(nodes.lines)
        asked = time.monotonic()
        nodes.command("reconnect")
        self.assertIsNotNone(nodes.wait_line(r"^reconnect: can2 tries again now$", start=start), nodes.lines[-3:])
        self.assertIsNotNone(nodes.wait_line(r"\| %s up$" % url, start=start, timeout=4), nodes.lines[-3:])
        if asked - seen > 3:
            self.skipTest("the machine was too slow for the window: the wait may have run out by itself")


STATUS = re.compile(r"^\s*\d+\.\d s \| ")


class Pane:
    """sensor_rig in a tmux pane of its own server: typed into with send-keys, read with capture-pane."""

    def __init__(self, test, command, width=160, height=40):
        self.folder = tempfile.TemporaryDirectory()
        test.addCleanup(self.folder.cleanup)
        self.tmux = ["tmux", "-S", os.path.join(self.folder.name, "socket"), "-f", os.devnull]
        subprocess.run(self.tmux + ["new-session", "-d", "-s", "rig", "-x", str(width), "-y", str(height),
                                    "-e", "TERM=xterm", " ".join(command)], check=True)
        test.addCleanup(subprocess.run, self.tmux + ["kill-server"], capture_output=True)
        subprocess.run(self.tmux + ["set-option", "-t", "rig", "remain-on-exit", "on"], check=True)

    def keys(self, text, enter=False):
        subprocess.run(self.tmux + ["send-keys", "-t", "rig", "-l", text], check=True)
        if enter:
            subprocess.run(self.tmux + ["send-keys", "-t", "rig", "Enter"], check=True)

    def dead(self):
        """True once the program ended; its exit code must be 0 where tmux has seen it."""
        dead, _, status = subprocess.run(self.tmux + ["list-panes", "-t", "rig", "-F", "#{pane_dead} #{pane_dead_status}"],
                                         check=True, capture_output=True, text=True).stdout.strip().partition(" ")
        if status:
            assert status == "0", "sensor_rig ended with exit code " + status
        return dead == "1"

    def rows(self):
        """The screen's rows down to the last one with text."""
        shown = subprocess.run(self.tmux + ["capture-pane", "-t", "rig", "-p"], check=True, capture_output=True,
                               text=True).stdout.split("\n")
        while shown and not shown[-1].strip():
            shown.pop()
        return shown

    def wait(self, condition, timeout=15):
        """The rows once `condition(rows)` holds, or None."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            rows = self.rows()
            if condition(rows):
                return rows
            time.sleep(0.1)
        return None


def last_status(rows):
    return max((i for i, row in enumerate(rows) if STATUS.match(row)), default=-1)


class AtATerminal(unittest.TestCase):
    def test_typing_records_and_the_status_each_keep_their_rows(self):
        devices, port = Reconnect.device_rig(self)
        url = "socketcand://127.0.0.1:%s/can1" % port
        pane = Pane(self, [rig_e2e.RIG, "--bus", "1=" + url, "--seconds", "60"])
        self.assertIsNotNone(pane.wait(lambda rows: len(rows) > 1 and STATUS.match(rows[-2]) and rows[-2].endswith(url + " up")),
                             pane.rows())

        # Half a command, then a refresh: the status row is new and the typing is untouched under it.
        pane.keys("set len")
        before = pane.rows()
        rows = pane.wait(lambda rows: rows[-1] == "> set len" and rows[-2] != before[-2] and STATUS.match(rows[-2]))
        self.assertIsNotNone(rows, pane.rows())

        # A record on standard error (the bench goes away) lands above both.
        devices.proc.send_signal(signal.SIGINT)
        rows = pane.wait(lambda rows: any("socketcand: lost " + url in row for row in rows))
        self.assertIsNotNone(rows, pane.rows())
        record = next(i for i, row in enumerate(rows) if "socketcand: lost " + url in row)
        self.assertRegex(rows[record], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[3\] ")
        self.assertLess(record, last_status(rows))
        self.assertEqual(rows[-1], "> set len")
        self.assertTrue(all(STATUS.match(row) or "| " not in row for row in rows), "no record glued to a status")

        # The rest of the command: it runs whole, and stays in view above the status.
        pane.keys("gth 3.5", enter=True)
        rows = pane.wait(lambda rows: STATUS.match(rows[-2]) and "length 3.5 m" in rows[-2] and rows[-1] == ">")
        self.assertIsNotNone(rows, pane.rows())
        self.assertIn("> set length 3.5", rows)
        self.assertIn("set length: 3.5", rows)
        self.assertFalse(any(row.startswith("error:") for row in rows), rows)

        pane.keys("quit", enter=True)
        end = time.monotonic() + 30
        while not pane.dead() and time.monotonic() < end:
            time.sleep(0.1)
        self.assertTrue(pane.dead(), pane.rows())
        rows = pane.rows()
        # The last status stays, and what follows starts on a row of its own.
        quit_row = rows.index("> quit")
        self.assertTrue(STATUS.match(rows[quit_row + 1]), rows)
        self.assertTrue(any(row.startswith("sensor_rig: stopped after ") for row in rows[quit_row + 2:]), rows)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    rig_e2e.RIG = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
