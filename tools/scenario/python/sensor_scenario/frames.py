"""Frames as a scenario sees them: virtual time, bus, and the signal database's names."""

import logging
import math
import os

_HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_DBC = os.path.normpath(os.path.join(_HERE, "..", "..", "..", "..", "docs", "sensor_rig.dbc"))


def _load_canmatrix():
    # canmatrix logs one line per optional format it cannot offer; they say nothing about ours.
    quiet = logging.getLogger("canmatrix")
    level = quiet.level
    quiet.setLevel(logging.CRITICAL)
    try:
        import canmatrix
        import canmatrix.formats
    finally:
        quiet.setLevel(level)
    return canmatrix, canmatrix.formats


def _number(value):
    number = float(value)
    return int(number) if number.is_integer() and abs(number) < 2**53 else number


class SignalDatabase:
    """The messages and signals of a DBC file, read with canmatrix."""

    def __init__(self, path=DEFAULT_DBC):
        canmatrix, formats = _load_canmatrix()
        self._canmatrix = canmatrix
        self.path = path
        self._db = formats.loadp_flat(path)
        self._by_id = {(f.arbitration_id.id, bool(f.arbitration_id.extended)): f for f in self._db.frames}
        self._by_name = {f.name: f for f in self._db.frames}

    @property
    def messages(self):
        return sorted(self._by_name)

    def message(self, name):
        """(id, extended) of a message name; KeyError naming the known ones."""
        frame = self._by_name.get(name)
        if frame is None:
            raise KeyError(f"no message {name!r} in {self.path} (it has {', '.join(self.messages)})")
        return frame.arbitration_id.id, bool(frame.arbitration_id.extended)

    def name(self, can_id, extended):
        frame = self._by_id.get((can_id, bool(extended)))
        return frame.name if frame is not None else None

    def decode(self, can_id, extended, data):
        """(signals, named): each signal's physical value, and the value table's text where it has one."""
        frame = self._by_id.get((can_id, bool(extended)))
        if frame is None:
            return {}, {}
        try:
            decoded = frame.decode(bytes(data))
        except Exception:  # a frame too short for its message, or a multiplexer value it does not list
            return {}, {}
        signals = {name: _number(s.phys_value) for name, s in decoded.items()}
        named = {name: s.named_value for name, s in decoded.items() if isinstance(s.named_value, str)}
        return signals, named

    def encode(self, name, signals):
        """(id, extended, data) of a message with the given signal values."""
        frame = self._by_name.get(name)
        if frame is None:
            self.message(name)
        known = {s.name for s in frame.signals}
        unknown = sorted(set(signals) - known)
        if unknown:
            raise KeyError(f"{name} has no signal {', '.join(unknown)}")
        return frame.arbitration_id.id, bool(frame.arbitration_id.extended), bytes(frame.encode(dict(signals)))


class Frame:
    """One frame on one bus at its virtual time (ms from the rig's start), decoded on first use."""

    __slots__ = ("ms", "bus", "id", "extended", "remote", "data", "_db", "_decoded")

    def __init__(self, raw, db):
        self.ms = raw.ms
        self.bus = raw.bus
        self.id = raw.id
        self.extended = raw.extended
        self.remote = raw.remote
        self.data = raw.data
        self._db = db
        self._decoded = None

    @property
    def name(self):
        return self._db.name(self.id, self.extended)

    def _decode(self):
        if self._decoded is None:
            self._decoded = self._db.decode(self.id, self.extended, self.data)
        return self._decoded

    @property
    def signals(self):
        return self._decode()[0]

    def matches(self, message=None, bus=None, signals=None):
        """Whether this frame is the message (a name, an id or a predicate) on the bus with these signal values.

        A signal's wanted value is a number (equal within 1e-9 of its size), a value table's text, or a
        predicate on the number."""
        if bus is not None and self.bus != bus:
            return False
        if message is not None:
            if callable(message):
                if not message(self):
                    return False
            elif isinstance(message, int):
                if self.id != message:
                    return False
            elif self.name != message:
                return False
        if signals:
            values, named = self._decode()
            for signal, wanted in signals.items():
                if signal not in values:
                    return False
                if not _value_matches(values[signal], named.get(signal), wanted):
                    return False
        return True

    def describe(self):
        head = f"{self.ms / 1000:9.3f} s  can{self.bus}  {self.id:0{8 if self.extended else 3}X}#{self.data.hex().upper()}"
        name = self.name
        if name is None:
            return head
        values, named = self._decode()
        shown = " ".join(f"{k}={named.get(k, v)}" for k, v in values.items())
        return f"{head}  {name} {shown}".rstrip()

    def __repr__(self):
        return f"<Frame {self.describe()}>"


def _value_matches(value, named, wanted):
    if callable(wanted):
        return bool(wanted(value))
    if isinstance(wanted, str):
        return named == wanted
    return math.isclose(value, wanted, rel_tol=1e-9, abs_tol=1e-9)
