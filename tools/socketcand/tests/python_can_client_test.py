"""python-can's own socketcand client against the server, served by socketcand_test_host.

Run by ctest with Debian's interpreter: python_can_client_test.py HOST_PROGRAM
"""
import logging
import os
import subprocess
import sys
import threading
import time
import unittest
import warnings

import can

# The programs started here must not write to a frame log the user exported.
for _name in ("ZYSENSORS_CANDUMP", "MODEM_STATUS_HOSTS"):
    os.environ.pop(_name, None)

HOST_PROGRAM = None
CLIENT_LOGGER = "can.interfaces.socketcand.socketcand"


class Host:
    """The test host: buses 1 and 2 behind the server, driven line by line."""

    def __init__(self, *options):
        self.process = subprocess.Popen([HOST_PROGRAM, *options], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline().split()[1])

    def command(self, line, until=None):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        lines = []
        while True:
            text = self.process.stdout.readline().rstrip("\n")
            if until is None:
                return text
            if text == until:
                return lines
            lines.append(text)

    def burst(self, bus, count, gap_us=0):
        """Sends `count` frames as the host; the time it took in microseconds."""
        return int(self.command(f"burst {bus} {count} {gap_us}").split()[2])

    def counters(self):
        return dict(item.split("=") for item in self.command("counters").split())

    def record(self, bus):
        """(sender, "ID#DATA") of every frame on the bus so far."""
        return [tuple(line.split(" ", 1)) for line in self.command(f"record {bus}", until="end")]

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.write("quit\n")
            self.process.stdin.flush()
        self.process.wait(timeout=10)
        self.process.stdin.close()
        self.process.stdout.close()

    def wait_for(self, predicate, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if predicate(self.counters()):
                return True
            time.sleep(0.02)
        return False


def expected_burst(count):
    """The frames `burst` sends, as (extended, id, data), in order."""
    frames = []
    for i in range(count):
        extended = i % 2 == 0
        data = bytes((i >> (8 * (b % 4))) & 0xFF for b in range(i % 9))
        frames.append((extended, 0x1F10005B if extended else 0x185, data))
    return frames


def receive(bus, count, timeout=20.0):
    messages = []
    end = time.monotonic() + timeout
    while len(messages) < count and time.monotonic() < end:
        message = bus.recv(0.2)
        if message is not None:
            messages.append(message)
    return messages


class ClientWarnings(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.texts = []

    def emit(self, record):
        self.texts.append(record.getMessage())


class PythonCanClientTest(unittest.TestCase):
    def setUp(self):
        self.host = Host()
        self.buses = []
        self.warnings = ClientWarnings()
        logging.getLogger(CLIENT_LOGGER).addHandler(self.warnings)

    def tearDown(self):
        logging.getLogger(CLIENT_LOGGER).removeHandler(self.warnings)
        for bus in self.buses:
            bus.shutdown()
        self.host.close()

    def connect(self, channel="can1"):
        bus = can.Bus(interface="socketcand", host="127.0.0.1", port=self.host.port, channel=channel)
        self.buses.append(bus)
        return bus

    def test_a_burst_arrives_whole_in_order_and_without_warnings(self):
        """Thousands of frames at full speed: none lost, none changed, no "Bad data"."""
        bus = self.connect()
        count = 4000
        started = time.time()
        self.host.burst(1, count)
        messages = receive(bus, count)
        self.assertEqual(len(messages), count)
        got = [(m.arbitration_id, bytes(m.data)) for m in messages]
        self.assertEqual(got, [(i, d) for _, i, d in expected_burst(count)])
        stamps = [m.timestamp for m in messages]
        self.assertEqual(stamps, sorted(stamps))
        self.assertLess(abs(stamps[0] - started), 5.0)
        self.assertIsNone(bus.recv(0.3))
        self.assertEqual([t for t in self.warnings.texts if "Bad data" in t], [])
        # Reads end between messages, so the client has nothing to complain about at all.
        self.assertEqual(self.warnings.texts, [])

    def test_clients_connect_while_the_bus_is_busy(self):
        """The rawmode "< ok >" reaches the client alone even with frames waiting behind it."""
        self.host.process.stdin.write("burst 1 6000 500\n")  # about 3 s of a busy bus
        self.host.process.stdin.flush()
        time.sleep(0.1)
        for _ in range(8):
            bus = self.connect()  # raises when the reply is not "< ok >" alone
            self.assertIsNotNone(bus.recv(2.0))
        self.host.process.stdout.readline()  # the burst's "sent" line

    def test_frames_sent_by_the_client_reach_the_bus_and_the_other_client_only(self):
        """A client's frame goes on the bus as its own endpoint; the other client hears it."""
        sender = self.connect()
        listener = self.connect()
        time.sleep(0.4)  # past the first-frame delay of both
        sent = [can.Message(arbitration_id=0x1F20005B, is_extended_id=True, data=[3, 1, 1, 0, 0, 0, 0, 0]),
                can.Message(arbitration_id=0x7E5, is_extended_id=False, data=[0x4C, 0]),
                can.Message(arbitration_id=0x123, is_extended_id=False, data=[])]
        for message in sent:
            sender.send(message)
        heard = receive(listener, len(sent))
        self.assertEqual([(m.arbitration_id, bytes(m.data)) for m in heard],
                         [(m.arbitration_id, bytes(m.data)) for m in sent])
        self.assertIsNone(sender.recv(0.3))
        record = self.host.record(1)
        self.assertEqual([frame for _, frame in record], ["1F20005B#0301010000000000", "7E5#4C00", "123#"])
        self.assertNotIn("0", {sender_id for sender_id, _ in record})
        self.assertEqual(self.host.counters()["framesFromClients"], "3")

    def test_a_remote_request_from_the_client_goes_on_the_bus_with_its_length(self):
        """python-can sends a remote request as its length without data; it is no malformed line."""
        sender = self.connect()
        sender.send(can.Message(arbitration_id=0x123, is_extended_id=False, is_remote_frame=True, dlc=2))
        sender.send(can.Message(arbitration_id=0x1F20005B, is_extended_id=True, is_remote_frame=True, dlc=8))
        self.assertTrue(self.host.wait_for(lambda c: c["framesFromClients"] == "2"))
        self.assertEqual([frame for _, frame in self.host.record(1)], ["123#R2", "1F20005B#R8"])
        self.assertEqual(self.host.counters()["malformedLines"], "0")

    def test_two_clients_on_two_buses_each_get_their_own_bus(self):
        first = self.connect("can1")
        second = self.connect("can2")
        self.host.burst(1, 300)
        self.host.burst(2, 200)
        self.assertEqual(len(receive(first, 300)), 300)
        self.assertEqual(len(receive(second, 200)), 200)
        self.assertIsNone(first.recv(0.2))
        self.assertIsNone(second.recv(0.2))

    def test_an_unserved_channel_fails_the_client_cleanly(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)  # the client leaves its socket to the collector
            with self.assertRaises(can.CanError):
                self.connect("can7")
        self.assertTrue(self.host.wait_for(lambda c: c["malformedLines"] == "1" and c["openClients"] == "0"))


class SlowClientTest(unittest.TestCase):
    def test_a_client_that_stops_reading_is_dropped_and_closed_and_others_go_on(self):
        """The stalled client costs the bus nothing; its drops are counted and it is closed."""
        host = Host("--queue", "64", "--drop-limit", "3000")
        try:
            alone = host.burst(1, 50000)
            stalled = can.Bus(interface="socketcand", host="127.0.0.1", port=host.port, channel="can1")
            with_stalled = host.burst(1, 50000)
            self.assertTrue(host.wait_for(lambda c: c["slowClientsClosed"] == "1"))
            counters = host.counters()
            self.assertGreaterEqual(int(counters["droppedFrames"]), 3000)
            self.assertEqual(counters["openClients"], "0")
            print(f"50000 frames: {alone} us without a client, {with_stalled} us with a stalled one")
            stalled.shutdown()

            # A client that reads at the pace of a live bus loses nothing on the same
            # server, even with this host's queue of 64 frames (128 ms of this bus).
            reader = can.Bus(interface="socketcand", host="127.0.0.1", port=host.port, channel="can1")
            time.sleep(0.4)
            got = []
            thread = threading.Thread(target=lambda: got.extend(receive(reader, 150)))
            thread.start()
            host.burst(1, 150, 2000)
            thread.join()
            reader.shutdown()
            self.assertEqual(len(got), 150)
        finally:
            host.close()


if __name__ == "__main__":
    HOST_PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
