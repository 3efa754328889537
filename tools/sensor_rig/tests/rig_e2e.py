#!/usr/bin/python3
"""sensor_rig end to end: the program as an engineer starts it, watched and
driven with python-can's own socketcand client, its frame log read back with
python-can's candump reader.

Usage: rig_e2e.py SENSOR_RIG [unittest options]
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import can

# The programs started here must not write to a frame log the user exported.
for _name in ("ZYSENSORS_CANDUMP", "MODEM_STATUS_HOSTS"):
    os.environ.pop(_name, None)

RIG = None  # path of sensor_rig, from the command line

DRILL_ID = 0x5B  # the example tree's protocol node (id 91) on can2
TO_CONTROLLER = 0x1F100000 + DRILL_ID
FROM_CONTROLLER = 0x1F200000 + DRILL_ID


class Rig:
    """One sensor_rig process; its standard output is collected line by line."""

    def __init__(self, *args, stdin=subprocess.PIPE):
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(
            [RIG, *args], stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1
        )
        self.stderr = []
        self.readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self.lines), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr), daemon=True),
        ]
        for reader in self.readers:
            reader.start()

    def _read(self, stream, sink):
        for line in stream:
            with self.cond:
                sink.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_line(self, pattern, timeout=10.0, start=0, stderr=False):
        """The first line (of standard output, or of standard error) from index
        `start` on that matches, or None."""
        regex = re.compile(pattern)
        end = time.monotonic() + timeout
        lines = self.stderr if stderr else self.lines
        with self.cond:
            while True:
                for line in lines[start:]:
                    if regex.search(line):
                        return line
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def finish(self, timeout=15.0):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        # The last lines may still be in the pipes when the process has ended.
        for reader in self.readers:
            reader.join(5)
        return code

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for reader in self.readers:
            reader.join(5)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream is not None:
                stream.close()


def serving_rig(test, *args, stdin=subprocess.PIPE):
    """A rig serving socketcand on a port the system picks free at bind time."""
    rig = Rig("--socketcand", "0", *args, stdin=stdin)
    test.addCleanup(rig.close)
    serving = rig.wait_line(r"^socketcand: serving 127\.0\.0\.1:\d+$")
    test.assertIsNotNone(serving, rig.stderr)
    port = int(serving.rsplit(":", 1)[1])
    test.assertNotEqual(port, 0)
    return rig, port


def client(test, port, channel):
    bus = can.Bus(interface="socketcand", host="127.0.0.1", port=port, channel=channel)
    test.addCleanup(bus.shutdown)
    return bus


def receive_for(bus, seconds):
    frames = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        msg = bus.recv(timeout=0.1)
        if msg is not None:
            frames.append(msg)
    return frames


def read_log(path, channel):
    return [m for m in can.CanutilsLogReader(path) if m.channel == channel]


def key(msg):
    return (msg.arbitration_id, bytes(msg.data))


def align(frames, frame):
    """Where `frame` sits in `frames`. Heartbeats and other repeated messages look
    alike, so the time stamp nearest to the frame's decides among equal ones."""
    return min((i for i, m in enumerate(frames) if key(m) == key(frame)),
               key=lambda i: abs(frames[i].timestamp - frame.timestamp))


class RawClient:
    """A socketcand client by hand, for what python-can's client never does."""

    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=5)
        self.buffer = b""

    def send(self, text):
        self.sock.sendall(text.encode("ascii"))

    def message(self):
        """The next whole "< ... >" message."""
        while b">" not in self.buffer:
            data = self.sock.recv(4096)
            if not data:
                raise ConnectionError("closed")
            self.buffer += data
        end = self.buffer.index(b">") + 1
        text, self.buffer = self.buffer[:end].decode("ascii").strip(), self.buffer[end:]
        return text

    def close(self):
        self.sock.close()


class LiveBus(unittest.TestCase):
    def test_frames_received_live_are_the_frame_log_of_that_period(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "frames.log")
            rig, port = serving_rig(self, "--seconds", "4", "--candump", log, stdin=subprocess.DEVNULL)
            bus = client(self, port, "can2")
            live = receive_for(bus, 2.0)
            self.assertEqual(rig.finish(), 0)
            logged = read_log(log, "can2")
            self.assertGreater(len(live), 40, "about 40 frames a second on can2")
            first = align(logged, live[0])
            window = logged[first : first + len(live)]
            self.assertEqual([key(m) for m in live], [key(m) for m in window], "no gap and no extra frame")
            # The live time stamp is the frame log's own (when the frame went on the bus), not a second reading
            # of the clock; only the parsing of the two texts may differ.
            worst = max(abs(a.timestamp - b.timestamp) for a, b in zip(live, window))
            self.assertLess(worst, 0.00001)
            print(f"\n  live vs frame log: {len(live)} frames equal, time stamps within {worst * 1e6:.0f} us")

    def test_a_clients_acknowledgement_completes_a_command_while_the_controller_is_silent(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "frames.log")
            rig, port = serving_rig(self, "--candump", log)
            bus = client(self, port, "can2")
            rig.command("ack silent")
            self.assertIsNotNone(rig.wait_line(r"^ack: the controller acknowledges silent$"))
            mark = len(rig.lines)
            rig.command("calibrate")
            # Value 34 with the expect-ack bit, as the node sends it.
            end = time.monotonic() + 5
            request = None
            while request is None and time.monotonic() < end:
                m = bus.recv(timeout=0.2)
                if m is not None and m.arbitration_id == TO_CONTROLLER and m.data[:2] == b"\x02\x22" and m.data[3] & 4:
                    request = m
            self.assertIsNotNone(request, "value 34 never went out")
            time.sleep(0.003)  # the node counts an ack stamped after the trigger's millisecond
            bus.send(can.Message(arbitration_id=FROM_CONTROLLER, is_extended_id=True, data=[3, 0x22, 1, 0, 0, 0, 0, 0]))
            done = rig.wait_line(r"^calibrate: .*\(done\)$", start=mark)
            self.assertIsNotNone(done, rig.lines[mark:])
            self.assertIn("COMMAND_SENT_ACK_OK", done)
            rig.command("quit")
            self.assertEqual(rig.finish(), 0)
            self.assertIn((FROM_CONTROLLER, bytes([3, 0x22, 1, 0, 0, 0, 0, 0])), [key(m) for m in read_log(log, "can2")],
                          "the client's frame is in the frame log")

    def test_two_clients_a_client_that_stops_reading_and_malformed_lines(self):
        rig, port = serving_rig(self, "--seconds", "8")
        # A client that opens can2 and then never reads again.
        stalled = RawClient(port)
        self.addCleanup(stalled.close)
        stalled.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.assertEqual(stalled.message(), "< hi >")
        stalled.send("< open can2 >")
        self.assertEqual(stalled.message(), "< ok >")
        stalled.send("< rawmode >")
        self.assertEqual(stalled.message(), "< ok >")

        drill = client(self, port, "can2")
        other = client(self, port, "can2")
        boom = client(self, port, "can1")

        # Malformed lines get an error and the connection goes on; a client that closes mid-line is harmless.
        raw = RawClient(port)
        self.addCleanup(raw.close)
        self.assertEqual(raw.message(), "< hi >")
        for bad in ("< bogus >", "< open can9 >", "< send 123 9 1 2 >", "< send XYZ 1 1 >"):
            raw.send(bad)
            self.assertTrue(raw.message().startswith("< error"), bad)
        raw.send("< echo >")
        self.assertEqual(raw.message(), "< echo >")
        cut = RawClient(port)
        self.assertEqual(cut.message(), "< hi >")
        cut.send("< open can2 >< rawmode >< send 1F20")
        cut.close()

        # The distance node restarts a failing unit: its start frames show on can1.
        rig.command("fail master dropout")
        heard = receive_for(drill, 3.0)
        heartbeats = [m.timestamp for m in heard if key(m) == (TO_CONTROLLER, bytes([0, 0, 0, 10, 0, 0, 0, 0]))]
        self.assertGreaterEqual(len(heartbeats), 5, "a heartbeat every 500 ms while a client stalls")
        gaps = [b - a for a, b in zip(heartbeats, heartbeats[1:])]
        self.assertLess(max(gaps), 0.7)
        # The second client of can2, read only now, gets the same frames: they waited in its queue.
        theirs = receive_for(other, 0.5)
        first = align(heard, theirs[0])
        self.assertEqual([key(m) for m in theirs[: len(heard) - first]], [key(m) for m in heard[first:]])
        starts = [key(m) for m in receive_for(boom, 0.5)]
        self.assertIn((0x000, bytes([1, 5, 0, 0, 0, 0, 0, 0])), starts, "the client of can1 sees the NMT start of unit 5")
        self.assertEqual(rig.finish(), 0)
        counters = rig.wait_line(r"^socketcand: \d+ connections")
        self.assertIsNotNone(counters)
        self.assertRegex(counters, r" [1-9]\d* malformed lines")
        print(f"\n  {counters}")


class Replay(unittest.TestCase):
    # The controller's drilling length every 50 to 300 ms, recorded on can2.
    OFFSETS = [0.0, 0.1, 0.2, 0.5, 0.55, 0.8, 1.1, 1.4, 1.45, 1.7, 2.0, 2.3, 2.6, 2.9]

    def replay_once(self, tmp, attempt):
        recorded = os.path.join(tmp, f"recorded{attempt}.log")
        with open(recorded, "w") as f:
            for i, t in enumerate(self.OFFSETS):
                f.write(f"({1700000000.0 + t:.6f}) can2 {FROM_CONTROLLER:08X}#0228005B{i:02X}000000\n")
        log = os.path.join(tmp, f"frames{attempt}.log")
        rig = Rig("--seconds", "5", "--candump", log, "--replay", recorded, stdin=subprocess.DEVNULL)
        self.addCleanup(rig.close)
        self.assertIsNotNone(rig.wait_line(r"^replay: the controller of Drill on can2 is played by the log"))
        self.assertIsNotNone(rig.wait_line(r"^replay: done, 14 frames played, 0 refused$"))
        self.assertIsNotNone(rig.wait_line(r"Drill healthy"), "the node hears the replayed controller")
        self.assertEqual(rig.finish(), 0)
        played = [m.timestamp for m in read_log(log, "can2") if m.arbitration_id == FROM_CONTROLLER]
        self.assertEqual(len(played), len(self.OFFSETS), "no simulated controller besides the log")
        return max(abs((p - played[0]) - t) for p, t in zip(played, self.OFFSETS))

    def test_replay_plays_the_controller_with_its_recorded_spacing(self):
        # A machine that takes the CPU away from the rig for longer than the
        # bound spoils an attempt without showing a fault: such a run is repeated.
        worst = []
        with tempfile.TemporaryDirectory() as tmp:
            for attempt in range(3):
                worst.append(self.replay_once(tmp, attempt))
                if worst[-1] < 0.020:
                    break
        print("\n  replay spacing: worst error per attempt " + ", ".join(f"{w * 1000:.2f} ms" for w in worst))
        self.assertLess(worst[-1], 0.020)


    def test_a_python_can_log_plays_with_its_interface_mapped_and_faster(self):
        """python-can's logger writes vcan0 and a direction flag; --map names the adapter."""
        with tempfile.TemporaryDirectory() as tmp:
            recorded = os.path.join(tmp, "python-can.log")
            writer = can.CanutilsLogWriter(recorded, channel="vcan0")
            for i in range(5):  # four recorded seconds
                writer.on_message_received(can.Message(timestamp=1700000000.0 + i, arbitration_id=0x123,
                                                       is_extended_id=False, data=[i]))
            writer.stop()

            result = subprocess.run([RIG, "--replay", recorded, "--seconds", "1"], stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, timeout=20)
            self.assertEqual(result.returncode, 2)
            self.assertRegex(result.stderr, r":1: interface 'vcan0' is not canN \(--map NAME=canN")

            log = os.path.join(tmp, "frames.log")
            rig = Rig("--seconds", "3", "--candump", log, "--replay", recorded, "--map", "vcan0=can2",
                      "--replay-speed", "10", stdin=subprocess.DEVNULL)
            self.addCleanup(rig.close)
            self.assertIsNotNone(rig.wait_line(r"^replay: done, 5 frames played, 0 refused$"), rig.lines)
            self.assertEqual(rig.finish(), 0)
            self.assertIsNotNone(rig.wait_line(r"\| replay 5/5 frames, 0 s left$"), rig.lines)
            played = [m for m in read_log(log, "can2") if m.arbitration_id == 0x123]
            self.assertEqual([bytes(m.data) for m in played], [bytes([i]) for i in range(5)])
            # Four recorded seconds at ten times the speed. The frames are due on a grid from the start of
            # the pass, so a first frame sent late on a busy machine shortens the span by its lateness;
            # allow that as the spacing test does; the bounds still tell 10x from 20x or 2x.
            span = played[-1].timestamp - played[0].timestamp
            self.assertGreaterEqual(span, 0.4 - 0.020)
            self.assertLess(span, 2.0, "played at the recorded speed or near it")


class FrameLog(unittest.TestCase):
    def test_the_frame_log_rotates_at_its_size(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "frames.log")
            rig = Rig("--seconds", "3", "--candump", log, "--candump-max-mb", "0.002", stdin=subprocess.DEVNULL)
            self.addCleanup(rig.close)
            self.assertEqual(rig.finish(), 0)
            rotations = [line for line in rig.stderr if "reached 2000 bytes and goes on in a new file" in line]
            self.assertGreaterEqual(len(rotations), 1, rig.stderr)
            self.assertTrue(os.path.exists(log + ".1"))
            self.assertLess(os.path.getsize(log + ".1"), 2000 + 1000)
            # Each file stands alone for python-can's reader.
            for path in (log + ".1", log):
                self.assertTrue(read_log(path, "can2"), path)


class IPv6(unittest.TestCase):
    def test_ipv6_loopback_is_served(self):
        rig = Rig("--socketcand", "[::1]:0", "--seconds", "30")
        self.addCleanup(rig.close)
        serving = rig.wait_line(r"^socketcand: serving \[::1\]:\d+$")
        self.assertIsNotNone(serving, rig.stderr)
        port = int(serving.rsplit(":", 1)[1])
        raw = RawClient(port, "::1")
        self.addCleanup(raw.close)
        self.assertEqual(raw.message(), "< hi >")
        raw.send("< open can2 >")
        self.assertEqual(raw.message(), "< ok >")
        raw.send("< rawmode >")
        self.assertEqual(raw.message(), "< ok >")
        self.assertTrue(raw.message().startswith("< frame "))


class Console(unittest.TestCase):
    def test_commands_on_standard_input_and_sigint(self):
        rig = Rig("--seconds", "60")
        self.addCleanup(rig.close)
        self.assertIsNotNone(rig.wait_line(r"^sensor_rig: running"))
        mark = len(rig.lines)
        rig.command("start 0.5 0.25 1.5")
        self.assertIsNotNone(rig.wait_line(r"^start: COMMAND_SENT_ACK_OK after", start=mark), "stage 1 shows")
        self.assertIsNotNone(rig.wait_line(r"^start: COMMAND_SENT_OK_FINISHED after .* \(done\)$", start=mark))
        rig.command("set level 12.25")
        rig.command("level")
        self.assertIsNotNone(rig.wait_line(r"^level: ANSWER_RECEIVED_OK after .*, save-hole level 12\.25 \(done\)$", start=mark))
        rig.command("ack notok")
        rig.command("disable korvex")
        self.assertIsNotNone(rig.wait_line(r"^disable korvex: COMMAND_SENT_FAILED after", start=mark))
        # The failed acknowledgement stays on value 33 until the values restart.
        rig.command("ack ok")
        rig.command("reset")
        rig.command("disable kdr")
        self.assertIsNotNone(rig.wait_line(r"^disable kdr: COMMAND_SENT_OK_FINISHED after .* \(done\)$", start=mark))
        rig.command("launch the rocket")
        self.assertIsNotNone(rig.wait_line(r"^error: unknown command 'launch' \(try help\)$", start=mark))
        rig.command("fail slave dropout")
        self.assertIsNotNone(rig.wait_line(r"^fail: unit 6 fails until the node restarts it$", start=mark))
        self.assertIsNotNone(rig.wait_line(r"Drill healthy, length [^,]+, last disable kdr COMMAND_SENT_OK_FINISHED", start=mark))
        rig.command("help")
        self.assertIsNotNone(rig.wait_line(r"^  quit ", start=mark))
        # The distance node restarts the unit (level-3 records on the log).
        self.assertIsNotNone(rig.wait_line(r"Send init msg", timeout=15, stderr=True), rig.stderr[-5:])
        rig.proc.send_signal(signal.SIGINT)
        self.assertEqual(rig.finish(), 0)
        self.assertIsNotNone(rig.wait_line(r"^sensor_rig: stopped after"))

    def test_quit_ends_the_run_and_closed_input_does_not(self):
        rig = Rig("--seconds", "60")
        self.addCleanup(rig.close)
        self.assertIsNotNone(rig.wait_line(r"^sensor_rig: running"))
        rig.command("quit")
        self.assertEqual(rig.finish(), 0)

        begin = time.monotonic()
        rig = Rig("--seconds", "2.5", stdin=subprocess.DEVNULL)
        self.addCleanup(rig.close)
        self.assertEqual(rig.finish(), 0)
        self.assertGreaterEqual(time.monotonic() - begin, 2.4)
        status = [line for line in rig.lines if re.match(r"^\s+\d+\.\d s \| Boom ok ", line)]
        self.assertGreaterEqual(len(status), 2, "one plain status line a second")
        self.assertRegex(status[-1], r"\| can1 \d+/s can2 \d+/s$")

    def test_the_readme_names_the_tree_the_program_boots(self):
        with open(os.path.join(ROOT, "tools", "sensor_rig", "README.md"), encoding="utf-8") as f:
            named = re.search(r"By default the example tree `([^`]+)`", f.read())
        self.assertIsNotNone(named)
        self.assertTrue(os.path.exists(os.path.join(ROOT, named.group(1))), named.group(1))
        rig = Rig("--seconds", "0.5", stdin=subprocess.DEVNULL)
        self.addCleanup(rig.close)
        self.assertEqual(rig.finish(), 0)
        running = rig.wait_line(r"^sensor_rig: running with ")
        self.assertIsNotNone(running)
        booted = re.match(r"^sensor_rig: running with (\S+?)[;,]", running).group(1)
        self.assertEqual(os.path.basename(booted), os.path.basename(named.group(1)))

    def test_bad_options_and_trees_give_one_line_and_fail(self):
        with tempfile.TemporaryDirectory() as tmp:
            broken = os.path.join(tmp, "broken.xml")
            with open(broken, "w") as f:
                f.write("<core><node")
            cases = [
                (["--seconds", "soon"], r"--seconds needs a positive number"),
                (["--frobnicate"], r"unknown option '--frobnicate'"),
                (["--tree", broken], r"cannot boot the tree .*broken\.xml"),
                (["--tree", os.path.join(tmp, "none.xml")], r"cannot boot the tree"),
                (["--replay", os.path.join(tmp, "none.log")], r"cannot open the replay log"),
                (["--socketcand", "10.1.2.3:29536"], r"--socketcand: "),
                (["--bus", "1=socketcand://127.0.0.1:%s/can1" % free_port()],
                 r"--bus 1: cannot connect to socketcand://127\.0\.0\.1:\d+/can1: Connection refused$"),
                (["--bus", "1=tcp://127.0.0.1:1/can1"], r"--bus 1: expected socketcand://HOST:PORT/canX"),
                (["--bus", "7=socketcand://127.0.0.1:1/can1"], r"--bus 7: the tree has no node on adapter 7$"),
                # Without CAN in the kernel the socket fails, with it the interface is missing: one line either way.
                (["--bus", "1=socketcan:nosuchcan7"], r"--bus 1: cannot open socketcan:nosuchcan7: \S"),
                (["--bus", "2=socketcan:"], r"--bus 2: expected socketcan:IFACE"),
            ]
            for args, pattern in cases:
                with self.subTest(args=args):
                    result = subprocess.run([RIG, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
                    self.assertEqual(result.returncode, 2)
                    lines = result.stderr.splitlines()
                    self.assertEqual(len(lines), 1, result.stderr)
                    self.assertRegex(lines[0], r"^sensor_rig: " + pattern)


    def test_a_hostile_peer_at_start_gives_one_line_and_exit_2(self):
        # Another service on the port: whatever it says, one printable line naming it, exit 2, no abort.
        cases = [
            (b"oops>", r'unexpected "oops>" during the handshake$'),
            (b"HTTP/1.1 400 Bad Request\r\n\r\n",
             r'the server closed the connection during the handshake after "HTTP/1\.1 400 Bad Request    "$'),
            (b"\x16\x03\x01\x00\x1b[2J>", r'unexpected "\?{5}\[2J>" during the handshake$'),
            (b"< " + b"x" * (1 << 20), r'a message over 1024 bytes during the handshake: "< x{75}\.\.\."$'),
        ]
        for said, pattern in cases:
            with self.subTest(said=said[:20]):
                listener = socket.socket()
                listener.bind(("127.0.0.1", 0))
                listener.listen(1)
                port = listener.getsockname()[1]

                def serve():
                    connection, _ = listener.accept()
                    try:
                        connection.sendall(said)
                    except OSError:
                        pass
                    connection.close()

                server = threading.Thread(target=serve)
                server.start()
                result = subprocess.run([RIG, "--bus", "1=socketcand://127.0.0.1:%d/can1" % port],
                                        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
                server.join()
                listener.close()
                self.assertEqual(result.returncode, 2, result.stderr)
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertRegex(lines[0], r"^sensor_rig: --bus 1: cannot connect to socketcand://127\.0\.0\.1:%d/can1: " %
                                 port + pattern)


    def test_ctrl_c_during_the_start_against_a_silent_bench_ends_the_start(self):
        # A bench that accepts and never greets: Ctrl-C ends the start ("stopped") rather than the
        # greeting's time-out.
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        rig = Rig("--bus", "1=socketcand://127.0.0.1:%d/can1" % port, stdin=subprocess.DEVNULL)
        self.addCleanup(rig.close)
        connection, _ = listener.accept()
        self.addCleanup(connection.close)
        time.sleep(0.3)
        rig.proc.send_signal(signal.SIGINT)
        self.assertEqual(rig.finish(timeout=20), 2, rig.stderr)
        self.assertEqual(len(rig.stderr), 1, rig.stderr)
        self.assertRegex(rig.stderr[0], r"^sensor_rig: --bus 1: .*stopped")


class TwoProcesses(unittest.TestCase):
    """The devices in one rig (--devices-only), the nodes in another (--bus), python-can watching the device side."""

    def device_rig(self, port="0"):
        rig = Rig("--devices-only", "--socketcand", port)
        self.addCleanup(rig.close)
        serving = rig.wait_line(r"^socketcand: serving 127\.0\.0\.1:\d+$")
        self.assertIsNotNone(serving, rig.stderr)
        return rig, serving.rsplit(":", 1)[1]

    def test_the_nodes_behave_as_in_one_rig_and_outlive_a_device_process(self):
        devices, port = self.device_rig()
        self.assertIsNotNone(devices.wait_line(r"^sensor_rig: only the devices of .* run here, no node$"))
        watch = client(self, int(port), "can2")
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        log = os.path.join(tmp.name, "nodes.log")
        nodes = Rig("--bus", "1=socketcand://127.0.0.1:%s/can1" % port, "--bus", "2=socketcand://127.0.0.1:%s/can2" % port,
                    "--candump", log)
        self.addCleanup(nodes.close)
        self.assertIsNotNone(nodes.wait_line(r"^bus: can2 is socketcand://127\.0\.0\.1:%s/can2$" % port), nodes.stderr)
        healthy = nodes.wait_line(r"\| Drill healthy, .*\| socketcand://127\.0\.0\.1:%s/can2 up$" % port, timeout=20)
        self.assertIsNotNone(healthy, nodes.lines[-3:])

        # Heartbeat and position values at their intervals, as python-can sees them beside the devices.
        heard = receive_for(watch, 3.0)
        heartbeats = [m.timestamp for m in heard if key(m) == (TO_CONTROLLER, bytes([0, 0, 0, 10, 0, 0, 0, 0]))]
        self.assertGreaterEqual(len(heartbeats), 4, "a heartbeat every 500 ms")
        self.assertLess(max(b - a for a, b in zip(heartbeats, heartbeats[1:])), 0.7)
        values = [m for m in heard if m.arbitration_id == TO_CONTROLLER and m.data[0] == 2]
        self.assertGreaterEqual(len(values), 10, "position values every 200 ms")

        # The units' readings reach the nodes as frames: the position with the offset is the one-process rig's.
        self.assertIsNotNone(nodes.wait_line(r"\| Boom ok 0\.3150 m \(", timeout=10), nodes.lines[-3:])
        units = client(self, int(port), "can1")
        heard = receive_for(units, 1.5)
        for unit in (5, 6):
            beats = [m.timestamp for m in heard if key(m) == (0x700 + unit, bytes([0x05]))]
            self.assertGreaterEqual(len(beats), 8, "unit %d: operational every 100 ms" % unit)
            self.assertLess(max(b - a for a, b in zip(beats, beats[1:])), 0.5)
            self.assertIn(0x180 + unit, {m.arbitration_id for m in heard})
        reading = next(m for m in heard if m.arbitration_id == 0x185)
        self.assertEqual(bytes(reading.data), bytes.fromhex("881300501400" "5A01"), "0.50 to 0.52 m, quality 90, OK")

        # A unit drops out in the device process; the node process restarts it over the bridge.
        mark, errors = len(nodes.lines), len(nodes.stderr)
        devices.command("fail master dropout")
        self.assertIsNotNone(devices.wait_line(r"^fail: unit 5 fails until the node restarts it$"), devices.lines[-3:])
        restart = nodes.wait_line(r"LKS70 Master component is not OK\. : Send init msg", start=errors, stderr=True,
                                  timeout=15)
        self.assertIsNotNone(restart, nodes.stderr[errors:])
        # The frames since the first look are still in the client's socket: the restart is among them.
        heard = receive_for(units, 1.5)
        starts = [m for m in heard if m.arbitration_id == 0 and bytes(m.data[:2]) == b"\x01\x05"]
        downloads = [m for m in heard if key(m) == (0x605, bytes.fromhex("2F02200000000000"))]
        self.assertTrue(starts and downloads, [hex(m.arbitration_id) for m in heard if m.arbitration_id < 0x180])
        self.assertIsNotNone(devices.wait_line(r"\| unit 5 on can1 ok \|", start=len(devices.lines), timeout=10),
                             devices.lines[-3:])
        self.assertIsNotNone(nodes.wait_line(r"\| Boom ok 0\.3150 m \(", start=len(nodes.lines), timeout=10),
                             nodes.lines[-3:])
        units.shutdown()

        # A command acknowledged and the save-hole level answered by the other process's controller.
        devices.command("set level 12.25")
        self.assertIsNotNone(devices.wait_line(r"^set level: 12\.25$"), devices.lines)
        mark = len(nodes.lines)
        nodes.command("calibrate")
        done = nodes.wait_line(r"^calibrate: .*\(done\)$", start=mark, timeout=20)
        self.assertIsNotNone(done, nodes.lines[mark:])
        self.assertIn("COMMAND_SENT_ACK_OK", done)
        nodes.command("level")
        answered = nodes.wait_line(r"^level: .*\(done\)$", start=mark, timeout=20)
        self.assertIsNotNone(answered, nodes.lines[mark:])
        self.assertRegex(answered, r"^level: ANSWER_RECEIVED_OK after \d+ ms, save-hole level 12.25 \(done\)$")
        # The node commands belong to the node rig.
        devices.command("calibrate")
        self.assertIsNotNone(devices.wait_line(r"^error: calibrate: a devices-only rig runs no nodes$"))

        # The device process dies: one record, the bridge down, the controller silent; nothing hangs.
        devices.proc.kill()
        devices.proc.wait()
        lost = nodes.wait_line(r"socketcand: lost socketcand://127\.0\.0\.1:%s/can\d: " % port, stderr=True, timeout=20)
        self.assertIsNotNone(lost, nodes.stderr)
        mark = len(nodes.lines)
        silent = nodes.wait_line(r"\| Drill no controller, .*can2 DOWN(, next try in \d+ s)?$", start=mark, timeout=20)
        self.assertIsNotNone(silent, nodes.lines[-3:])
        gone = nodes.wait_line(r"\| Boom -- [^|]*\(Measurement too old\)", start=mark, timeout=20)
        self.assertIsNotNone(gone, nodes.lines[-3:])

        # A new device process on the same port: the nodes take it up again.
        self.device_rig(port)
        back = nodes.wait_line(r"socketcand: back on socketcand://127\.0\.0\.1:%s/can2 after \d+ attempts?" % port,
                               stderr=True, timeout=30)
        self.assertIsNotNone(back, nodes.stderr)
        mark = len(nodes.lines)
        self.assertIsNotNone(nodes.wait_line(r"\| Drill healthy, .*can2 up$", start=mark, timeout=20), nodes.lines[-3:])
        self.assertIsNotNone(nodes.wait_line(r"\| Boom ok 0\.3150 m .*can1 up \|", start=mark, timeout=20),
                             nodes.lines[-3:])
        self.assertEqual(len([l for l in nodes.stderr if "socketcand: lost" in l and "/can2:" in l]), 1)

        nodes.command("quit")
        self.assertEqual(nodes.finish(), 0)
        counts = nodes.wait_line(r"^bus: socketcand://127\.0\.0\.1:%s/can2: .* 1 losses, 1 reconnects" % port)
        self.assertIsNotNone(counts, nodes.lines[-4:])
        print(f"\n  {counts}")
        # The node rig's frame log holds both directions under the adapter's name.
        directions = {m.arbitration_id for m in read_log(log, "can2")}
        self.assertTrue({TO_CONTROLLER, FROM_CONTROLLER} <= directions, directions)


    def test_the_same_unit_ids_on_two_adapters_each_position_their_own_pair(self):
        """BoomA on can1 and BoomB on can2, both with units 5 and 6: each pair is positioned from its own bus, a
        failure on can2 reaches BoomB alone, and a foreign device's frames change nothing."""
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        tree = os.path.join(tmp.name, "two_pairs.xml")
        with open(tree, "w") as f:
            f.write('<core>\n'
                    '  <node name="BoomA" type="LKS70SensorNode" id="3" masterid="5" slaveid="6" cuaid="1" offset="0.2"/>\n'
                    '  <node name="BoomB" type="LKS70SensorNode" id="4" masterid="5" slaveid="6" cuaid="2" offset="0.1"/>\n'
                    '</core>\n')
        devices = Rig("--devices-only", "--socketcand", "0", "--tree", tree)
        self.addCleanup(devices.close)
        serving = devices.wait_line(r"^socketcand: serving 127\.0\.0\.1:\d+$")
        self.assertIsNotNone(serving, devices.stderr)
        port = serving.rsplit(":", 1)[1]
        started = time.monotonic()
        nodes = Rig("--tree", tree, "--bus", "1=socketcand://127.0.0.1:%s/can1" % port,
                    "--bus", "2=socketcand://127.0.0.1:%s/can2" % port)
        self.addCleanup(nodes.close)

        # Units 5 and 6 talk on both adapters, and each pair reads its own (the offsets tell them apart).
        self.assertIsNotNone(devices.wait_line(r"\| unit 5 on can1 ok \| unit 6 on can1 ok \| unit 5 on can2 ok \| "
                                               r"unit 6 on can2 ok \| can1 [1-9]\d*/s can2 [1-9]\d*/s$", timeout=10),
                             devices.lines[-3:])
        both = nodes.wait_line(r"\| BoomA ok 0\.3150 m \([^)]*\) \| BoomB ok 0\.4150 m \(", timeout=20)
        self.assertIsNotNone(both, nodes.lines[-3:])

        # Unit 5 on can2 drops out: BoomB restarts it over can2; can1 sees no start of a unit 5.
        can1 = client(self, int(port), "can1")
        devices.command("fail 5 dropout")
        self.assertIsNotNone(devices.wait_line(r"^error: fail: unit 5 runs on can1 and can2; name one as can1:5$"))
        devices.command("fail can2:5 dropout")
        failed = devices.wait_line(r"^fail: unit 5 on can2 fails until the node restarts it$")
        self.assertIsNotNone(failed, devices.lines[-3:])
        mark = devices.lines.index(failed)
        restarted = devices.wait_line(r"\| unit 5 on can1 ok \| unit 6 on can1 ok \| unit 5 on can2 ok \|", start=mark,
                                      timeout=15)
        self.assertIsNotNone(restarted, devices.lines[-3:])
        self.assertIsNone(devices.wait_line(r"unit 5 on can1 failing", timeout=0), "can1's unit 5 works throughout")
        starts = [m for m in receive_for(can1, 0.5) if m.arbitration_id == 0 and bytes(m.data[:2]) == b"\x01\x05"]
        # Ten activation intervals after it starts each pair sends its initial activation: judge only before.
        judged = time.monotonic() - started < 9
        if judged:
            self.assertEqual(starts, [], "BoomA restarts nothing")
        print(f"\n  unit 5 on can2 restarted by BoomB {time.monotonic() - started:.1f} s after the nodes started; "
              + ("no start on can1" if judged else "can1 not judged (initial activations due)"))

        # A foreign CANopen device on can1: reported once by the nodes, the positions stay.
        mark = len(nodes.lines)
        can1.send(can.Message(arbitration_id=0x710, is_extended_id=False, data=[0x05]))
        can1.send(can.Message(arbitration_id=0x190, is_extended_id=False, data=bytes.fromhex("1027002c2a00" "6301")))
        foreign = nodes.wait_line(r"^can1: node 16 is no unit of the tree on this adapter; its frames are counted as "
                                  r"foreign and change nothing$", start=mark)
        self.assertIsNotNone(foreign, nodes.lines[mark:])
        later = len(nodes.lines)
        self.assertIsNotNone(nodes.wait_line(r"\| BoomA ok 0\.3150 m \([^)]*\) \| BoomB ok 0\.4150 m \(", start=later,
                                             timeout=10), nodes.lines[-3:])

        nodes.command("quit")
        self.assertEqual(nodes.finish(), 0)
        self.assertEqual(len([l for l in nodes.lines if l.startswith("can1: node 16 ")]), 1, "reported once")
        devices.command("quit")
        self.assertEqual(devices.finish(), 0)


ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
README_PROGRAM = "build/default/tools/sensor_rig/sensor_rig"
README_PORT = "29536"
README_LOG = "/tmp/rig.log"
README_PICTURE = "/tmp/rig.png"
TAG_RUN_HERE = "readme-check: skip played step by step by sensor_rig_e2e"


def readme_session_blocks():
    """The README's sensor_rig blocks that this test plays, in README order."""
    with open(os.path.join(ROOT, "tools", "sensor_rig", "README.md"), encoding="utf-8") as readme:
        lines = readme.read().split("\n")
    blocks = []
    for i, line in enumerate(lines):
        if TAG_RUN_HERE in line:
            end = next(j for j in range(i + 2, len(lines)) if lines[j].startswith("```"))
            blocks.append(lines[i + 2:end])
    return blocks


def line_pattern(line):
    """A README output line as a pattern: numbers and elided paths ("...") vary."""
    parts = re.split(r"(\d+(?:\.\d+)?|\.\.\.)", line.strip())
    return "".join(
        (r"\d+(?:\.\d+)?" if re.fullmatch(r"\d+(?:\.\d+)?", part) else ".*" if part == "..." else re.escape(part))
        for part in parts)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return str(probe.getsockname()[1])


class ReadmeSession(unittest.TestCase):
    """The README's terminal session, played as written: only the program path
    (this build's), the port (one free now) and the files (a scratch folder)
    differ."""

    TYPED = re.compile(r"^(ack|calibrate|quit)( |$)")

    def adapt(self, text):
        return (text.replace(README_PROGRAM, RIG).replace(README_PORT, self.port)
                .replace(README_LOG, self.log).replace(README_PICTURE, self.picture))

    def expect(self, rig, readme_lines, start):
        for line in readme_lines:
            if line.startswith("$ ") or self.TYPED.match(line):
                continue
            self.assertIsNotNone(rig.wait_line(line_pattern(line), timeout=15, start=start),
                                 "README line not seen: %r\n%s" % (line, "\n".join(rig.lines[-10:])))

    def test_the_readme_session_runs_as_written(self):
        blocks = readme_session_blocks()
        self.assertEqual(len(blocks), 4, "the session, the second terminal, the command, the follow-ups")
        session, second_terminal, command, follow_ups = blocks
        tmp = tempfile.mkdtemp()
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", tmp]))
        self.port, self.log, self.picture = free_port(), os.path.join(tmp, "rig.log"), os.path.join(tmp, "rig.png")

        # First terminal: the rig as the README starts it, then its typed lines.
        started = [line[2:] for line in session if line.startswith("$ ")]
        self.assertEqual(len(started), 1)
        rig = Rig(*self.adapt(started[0]).split()[1:])
        self.addCleanup(rig.close)
        for line in session[1:]:
            if self.TYPED.match(line):
                rig.command(line)
        self.expect(rig, session[1:], 0)

        # Second terminal: the acknowledging script. It waits for the command's
        # first message; on a machine slow to start it, the calibration times out
        # and is typed again, which starts a fresh exchange.
        controller = subprocess.Popen(["bash", "-euo", "pipefail", "-c", self.adapt("\n".join(second_terminal))],
                                      cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: controller.poll() is None and controller.kill())
        time.sleep(1.0)
        typed = [line for line in command if self.TYPED.match(line)]
        self.assertEqual(typed[0], "calibrate")
        done = line_pattern(next(line for line in command if line.endswith("(done)")))
        # Retried for a while rather than a number of times: each attempt ends in
        # 0.3 s, and python-can may take seconds to start on a busy machine.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            mark = len(rig.lines)
            rig.command(typed[0])
            finished = rig.wait_line(r"^calibrate: .*\((done|failed)\)$|^calibrate: COMMAND_SENT_FAILED", timeout=15, start=mark)
            if finished is not None and re.search(done, finished):
                break
        else:
            self.fail("the README's controller script never completed the calibration:\n" + "\n".join(rig.lines[-10:]))
        controller.communicate(timeout=20)
        self.assertEqual(controller.returncode, 0)
        for line in typed[1:]:
            rig.command(line)
        self.assertEqual(rig.finish(), 0)
        self.expect(rig, [line for line in command if not line.startswith("calibrate:")], 0)

        # The follow-ups: the logger against a rig serving the same port, then
        # the replay of the recorded log and its picture.
        logger, replay, plot = [self.adapt(line.split("#")[0].strip()) for line in follow_ups]
        live = Rig("--socketcand", self.port, "--seconds", "30", stdin=subprocess.DEVNULL)
        self.addCleanup(live.close)
        self.assertIsNotNone(live.wait_line(r"^socketcand: serving"))
        watcher = subprocess.Popen(["bash", "-c", "exec " + logger], cwd=ROOT, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        try:
            out, _ = watcher.communicate(timeout=4)
        except subprocess.TimeoutExpired:
            watcher.terminate()
            out, _ = watcher.communicate()
        self.assertRegex(out, r"(?i)ID:\s*1f10005b", "the logger prints the node's frames")
        live.proc.send_signal(signal.SIGINT)
        self.assertEqual(live.finish(), 0)

        replayed = subprocess.run(["bash", "-c", replay], cwd=ROOT, capture_output=True, text=True, timeout=60)
        self.assertEqual(replayed.returncode, 0, replayed.stderr)
        self.assertRegex(replayed.stdout, r"replay: done, \d+ frames played")
        drawn = subprocess.run(["bash", "-c", plot], cwd=ROOT, capture_output=True, text=True, timeout=120)
        self.assertEqual(drawn.returncode, 0, drawn.stderr)
        self.assertGreater(os.path.getsize(self.picture), 10000)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    RIG = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
