#!/usr/bin/python3
"""sensor_rig on vcan0 of a real kernel, with python-can's own socketcan
interface as the controller on the other side and candump -e beside it.

Usage: kernel_rig_e2e.py SENSOR_RIG (inside the kernel CAN bench)
"""
import os
import re
import subprocess
import sys
import threading
import time
import unittest

import can

for _name in ("ZYSENSORS_CANDUMP", "MODEM_STATUS_HOSTS"):
    os.environ.pop(_name, None)

RIG = None
IFACE = "vcan0"
DRILL_ID = 0x5B  # the example tree's protocol node (id 91) on can2
TO_CONTROLLER = 0x1F100000 + DRILL_ID
FROM_CONTROLLER = 0x1F200000 + DRILL_ID


class Lines:
    """A process's standard output, collected line by line."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait(self, pattern, timeout=20.0, start=0):
        regex = re.compile(pattern)
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines[start:]:
                    if regex.search(line):
                        return line
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)


def stop(proc):
    proc.kill()
    proc.wait()
    for stream in (proc.stdin, proc.stdout):
        if stream is not None:
            stream.close()


class RigOnVcan(unittest.TestCase):
    def test_frames_cross_both_ways_and_candump_sees_the_same(self):
        """The nodes' frames reach python-can and candump; they answer python-can's acknowledgement."""
        # Line-buffered: into a pipe candump would hold its lines until it ends.
        candump = subprocess.Popen(["stdbuf", "-oL", "candump", "-e", IFACE], stdout=subprocess.PIPE, text=True)
        self.addCleanup(stop, candump)
        dumped = Lines(candump)
        bus = can.Bus(interface="socketcan", channel=IFACE)
        self.addCleanup(bus.shutdown)
        rig_proc = subprocess.Popen([RIG, "--bus", f"2=socketcan:{IFACE}", "--seconds", "60"], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.addCleanup(stop, rig_proc)
        rig = Lines(rig_proc)
        self.assertIsNotNone(rig.wait(r"^sensor_rig: running"), rig.lines)
        self.assertIsNotNone(rig.wait(r"socketcan:vcan0 up, error-active"), rig.lines)

        # From the nodes: the protocol node's heartbeat.
        heard = []
        end = time.monotonic() + 20
        while time.monotonic() < end and not any(m.arbitration_id == TO_CONTROLLER for m in heard):
            m = bus.recv(timeout=0.2)
            if m is not None:
                heard.append(m)
        ours = [m for m in heard if m.arbitration_id == TO_CONTROLLER]
        self.assertTrue(ours, [hex(m.arbitration_id) for m in heard])
        self.assertTrue(ours[0].is_extended_id)

        # To the nodes: python-can acknowledges value 34 of a calibration, and the node completes it.
        mark = len(rig.lines)
        rig_proc.stdin.write("calibrate\n")
        rig_proc.stdin.flush()
        request = None
        end = time.monotonic() + 20
        while request is None and time.monotonic() < end:
            m = bus.recv(timeout=0.2)
            if m is not None and m.arbitration_id == TO_CONTROLLER and m.data[:2] == b"\x02\x22" and m.data[3] & 4:
                request = m
        self.assertIsNotNone(request, "value 34 never went out")
        time.sleep(0.003)  # the node counts an ack stamped after the trigger's millisecond
        answer = bytes([3, 0x22, 1, 0, 0, 0, 0, 0])
        bus.send(can.Message(arbitration_id=FROM_CONTROLLER, is_extended_id=True, data=answer))
        done = rig.wait(r"^calibrate: .*\(done\)$", start=mark)
        self.assertIsNotNone(done, rig.lines[mark:])
        self.assertIn("COMMAND_SENT_ACK_OK", done)
        rig_proc.stdin.write("quit\n")
        rig_proc.stdin.flush()
        self.assertEqual(rig_proc.wait(30), 0)
        summary = rig.wait(r"^bus: socketcan:vcan0: \d+ frames sent, [1-9]\d* received")
        self.assertIsNotNone(summary, rig.lines[-5:])

        # candump on the same interface saw the node's request and python-can's answer, as they were.
        for identifier, data in ((TO_CONTROLLER, request.data), (FROM_CONTROLLER, answer)):
            line = rf"{IFACE}\s+{identifier:08X}\s+\[{len(data)}\]\s+" + " ".join(f"{b:02X}" for b in data)
            self.assertIsNotNone(dumped.wait(line), dumped.lines[-5:])


if __name__ == "__main__":
    RIG = sys.argv.pop(1)
    unittest.main()
