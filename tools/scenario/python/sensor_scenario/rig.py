"""A scenario's rig: the plug-in's real nodes on the virtual clock, simulated devices, buses, log sources."""

import os
import re
import tempfile

from . import checks
from .frames import DEFAULT_DBC, Frame, SignalDatabase

try:
    import _sensor_scenario as _core
except ImportError as error:  # pragma: no cover - a set-up fault, said plainly
    raise ImportError(
        f"{error}: the extension module _sensor_scenario is built by the project's CMake build "
        "(build/<preset>/tools/scenario); tools/scenario/run.sh builds it and puts it on PYTHONPATH") from error

_ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", ".."))
DEFAULT_TREE = os.path.join(_ROOT, "tools", "sensor_rig", "sensor_rig_tree.xml")

# Records at this level and above are the tree's errors (acknowledgement timeouts, failures, restarts).
ERROR_LEVEL = 3
# What a failure message shows of the buses.
CONTEXT_FRAMES = 8

_COLUMNS = [name for name, _ in _core.OUTPUT_COLUMNS]
_KINDS = dict(_core.OUTPUT_COLUMNS)


_DATABASES = {}


def _database(path):
    # Read once per process: a scenario file makes many rigs of the same database.
    if path not in _DATABASES:
        _DATABASES[path] = SignalDatabase(path)
    return _DATABASES[path]


class ScenarioFailure(AssertionError):
    """A wait that timed out or a check that was violated; the message shows the buses and outputs then."""


def _value(kind, text):
    if text == "":
        return None
    if kind == "flag":
        return text == "1"
    if kind == "number":
        return float(text)
    return text


def bus_of(channel, interfaces=None):
    """The bus number of a log's channel: the interface map's, else N of 'canN' or of an integer channel."""
    if interfaces and channel in interfaces:
        return interfaces[channel]
    if isinstance(channel, int):
        return channel
    if isinstance(channel, str):
        match = re.fullmatch(r"(?:can)?(\d+)", channel)
        if match:
            return int(match.group(1))
    raise ValueError(f"the channel {channel!r} names no bus: give it in the interface map ({{{channel!r}: 2}})")


class NodeOutputs:
    """One node's outputs, read when an attribute is read: the values --record writes."""

    def __init__(self, rig, path):
        self._rig = rig
        self.path = path

    @property
    def name(self):
        return self.path.rsplit("/", 1)[-1]

    def values(self):
        row = self._rig._core.outputs()[self.path]
        return {column: _value(_KINDS[column], text) for column, text in zip(_COLUMNS, row)}

    def __getattr__(self, attribute):
        column = {"position": "position_m", "drilling_length": "drilling_length_m"}.get(attribute, attribute)
        if column not in _KINDS:
            raise AttributeError(f"a node's outputs are {', '.join(_COLUMNS)}; not {attribute!r}")
        return self.values()[column]

    def __repr__(self):
        shown = " ".join(f"{k}={v}" for k, v in self.values().items() if v is not None)
        return f"{self.name}: {shown}"


class Command:
    """The application's protocol command as it runs: its state now and its final result."""

    def __init__(self, rig, line):
        self._rig = rig
        self.line = line
        self.started_ms = rig.now

    @property
    def state(self):
        return self._rig._core.command_state

    @property
    def done(self):
        return not self._rig._core.command_running

    @property
    def result(self):
        """The final return value's name ("COMMAND_SENT_ACK_OK", ...), None while it runs."""
        return self._rig._core.command_result or None if self.done else None

    def wait(self, within_ms):
        """Runs until the command ends and returns its result; fails when it runs on after within_ms."""
        self._rig.run_until(lambda: self.done, within_ms, what=f"the end of {self.line!r}")
        return self.result


class Rig:
    """The real nodes of a tree on the manual clock, every device simulated unless said otherwise.

    Time moves only in run_for, run_until and wait_for. One rig is live in a process at a time (the
    clock and the updater are process-wide): close() it, or use it as a context manager, before the
    next; the pytest fixture gives each test a fresh one."""

    def __init__(self, tree=None, replay=None, interfaces=None, unsimulated=(), frames=(), dbc=None):
        self.tree = os.path.abspath(tree or DEFAULT_TREE)
        self.db = _database(os.path.abspath(dbc or DEFAULT_DBC))
        self.interfaces = dict(interfaces or {})
        self._core = _core.Rig()
        self._frames = []
        self._log_start = 0
        self._checks = []
        self._expected_logs = []
        self.unexpected_errors = []
        self.expect_losses = False
        self._faulted = set()
        self._temporary = []
        try:
            self._core.boot(self.tree)
            self._core.set_unsimulated(set(unsimulated))
            if replay:
                self._core.load_log(self._candump(replay), {k: v for k, v in self.interfaces.items()
                                                            if isinstance(k, str)})
            planned = [self._planned(ms, bus, message) for ms, bus, message in frames]
            if planned:
                self._core.add_frames(planned)
            self._core.start()
            self._collect()
        except BaseException:
            self.close()
            raise

    # -- life ---------------------------------------------------------------------------------------------
    def close(self):
        self._core.close()
        for path in self._temporary:
            os.unlink(path)
        self._temporary = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    # -- time -----------------------------------------------------------------------------------------------
    @property
    def now(self):
        """Virtual milliseconds since the start."""
        return self._core.now

    def run_for(self, ms):
        self._step_until(lambda: False, self.now + int(ms))
        return self.now

    def run_to(self, ms):
        """Runs until the virtual time ms (no wait when it has passed)."""
        return self.run_for(max(0, int(ms) - self.now))

    def run_until(self, condition, within_ms, what=None):
        """Runs until condition() is true and returns that time; fails after within_ms saying what it waited for."""
        deadline = self.now + int(within_ms)
        if self._step_until(condition, deadline):
            return self.now
        name = what or getattr(condition, "__name__", "the condition")
        self.fail(f"waited {within_ms} ms (until {deadline / 1000:.3f} s) for {name}; it did not come")

    def _step_until(self, condition, deadline):
        while True:
            if condition():
                return True
            if self.now >= deadline:
                return False
            until = min([deadline] + [d for d in (c.deadline() for c in self._checks) if d is not None and d > self.now])
            self._core.advance(until - self.now)
            self._collect()

    # -- frames ---------------------------------------------------------------------------------------------
    def frames(self, since=None, message=None, bus=None, signals=None, **more):
        """The frames on the buses from `since` ms on that are the message on the bus with these signal values."""
        wanted = dict(signals or {}, **more)
        return [f for f in self._frames
                if (since is None or f.ms >= since) and f.matches(message, bus, wanted)]

    def wait_for(self, message, signals=None, within_ms=1000, bus=None, since=None, **more):
        """Runs until the message (with these signal values) appears and returns the frame (its time in .ms).

        Looks at the frames from `since` ms on, by default at those that come after the call."""
        wanted = dict(signals or {}, **more)
        first = len(self._frames) if since is None else 0
        found = []

        def seen():
            for frame in self._frames[first:]:
                if (since is None or frame.ms >= since) and frame.matches(message, bus, wanted):
                    found.append(frame)
                    return True
            return False

        shown = f" with {wanted}" if wanted else ""
        where = f" on can{bus}" if bus is not None else ""
        self.run_until(seen, within_ms, what=f"{message}{shown}{where}")
        return found[0]

    def send(self, message, signals=None, bus=None, data=None, **more):
        """Sends a frame now as a peer: a python-can can.Message, a message name with its signal values
        (encoded by the signal database), or an identifier with its data."""
        if hasattr(message, "arbitration_id"):  # a can.Message
            if bus is None:
                bus = bus_of(message.channel, self.interfaces)
            self._core.send(bus, message.arbitration_id, message.is_extended_id, message.is_remote_frame,
                            bytes(message.data))
        elif isinstance(message, str):
            can_id, extended, payload = self.db.encode(message, dict(signals or {}, **more))
            self._core.send(self._bus(bus), can_id, extended, False, payload)
        else:
            self._core.send(self._bus(bus), int(message), int(message) > 0x7FF, False, bytes(data or b""))
        self._collect()

    def _bus(self, bus):
        if bus is not None:
            return bus
        buses = self._core.buses()
        if len(buses) != 1:
            raise ValueError(f"say which bus: the tree has {', '.join(f'can{b}' for b in buses)}")
        return buses[0]

    # -- the nodes' outputs ---------------------------------------------------------------------------------
    @property
    def nodes(self):
        """Each node's outputs by its name in the tree."""
        return {path.rsplit("/", 1)[-1]: NodeOutputs(self, path) for path in self._core.outputs()}

    def node(self, name):
        try:
            return self.nodes[name]
        except KeyError:
            raise KeyError(f"no node {name!r}; the tree has {', '.join(self.nodes)}") from None

    @property
    def distance(self):
        """The first distance node's outputs."""
        return self._first(lambda values: values[_COLUMNS.index("command")] == "")

    @property
    def drill(self):
        """The first protocol node's outputs."""
        return self._first(lambda values: values[_COLUMNS.index("command")] != "")

    def _first(self, kind):
        for path, values in self._core.outputs().items():
            if kind(values):
                return NodeOutputs(self, path)
        raise LookupError("the tree has no such node")

    def rows(self, start=0):
        """The rows --record writes: (ms, node path, {column: value}), from the start-th on."""
        return [(ms, node, dict(zip(_COLUMNS, values))) for ms, node, values in self._core.rows(start)]

    # -- the application's commands -------------------------------------------------------------------------
    def command(self, line):
        """Any command line as sensor_rig takes it ("fail slave dropout", "calibrate", ...)."""
        self._core.command(line)
        self._collect()
        return Command(self, line)

    def start_drill(self, yaw, angle, length):
        return self.command(f"start {yaw!r} {angle!r} {length!r}")

    def target_update(self, yaw, angle, length):
        return self.command(f"target {yaw!r} {angle!r} {length!r}")

    def calibrate(self):
        return self.command("calibrate")

    def hole_finished(self):
        return self.command("finished")

    def disable_korvex(self):
        return self.command("disable korvex")

    def disable_kdr(self):
        return self.command("disable kdr")

    def save_hole_level(self):
        return self.command("level")

    def reset_values(self):
        self.command("reset")

    # -- the simulated devices ------------------------------------------------------------------------------
    def fail_unit(self, unit, how="dropout"):
        """A simulated unit ("master", "slave", its node id, "can2:5") fails: "dropout", "quality" or "status"."""
        self.command(f"fail {unit} {how}")

    def recover_unit(self, unit):
        self.command(f"recover {unit}")

    def ack(self, mode):
        """How the simulated controller acknowledges: "ok", "notok", "late" or "silent"."""
        self.command(f"ack {mode}")

    def set_level(self, value):
        self.command(f"set level {value!r}")

    def set_length(self, value):
        self.command(f"set length {value!r}")

    # -- faults on the buses ---------------------------------------------------------------------------------
    def drop_frames(self, bus, message=None, count=0, fail=False):
        """The bus drops (fail=True: fails to send) the next count frames (0: all), only the message's when
        given (a name or an identifier). Frames lost this way are the scenario's, not a fault of the rig."""
        can_id = None if message is None else (message if isinstance(message, int) else self.db.message(message)[0])
        self._core.set_fault(bus, fail, count, can_id)
        self._faulted.add(bus)

    def clear_faults(self, bus):
        self._core.clear_fault(bus)

    # -- background checks ----------------------------------------------------------------------------------
    def cycle_time(self, message, period_ms, tolerance_ms, bus=None, signals=None):
        """A scope in which the message must come every period_ms within tolerance_ms."""
        return checks.CycleTime(self, message, period_ms, tolerance_ms, bus, signals)

    def never(self, message, bus=None, signals=None, **more):
        """A scope in which the message (with these signal values) must not appear."""
        return checks.Never(self, message, bus, dict(signals or {}, **more))

    def signal_range(self, message, signal, low, high, bus=None):
        """A scope in which the message's signal must stay within [low, high]."""
        return checks.SignalRange(self, message, signal, low, high, bus)

    def _add_check(self, check):
        self._checks.append(check)

    def _remove_check(self, check):
        self._checks.remove(check)

    def _judge(self, check, violation):
        if violation:
            self.fail(f"background check '{check.what}' (since {check.opened_ms / 1000:.3f} s) failed: {violation}")

    # -- logs and teardown ----------------------------------------------------------------------------------
    def expect_log(self, pattern):
        """An error record matching the pattern (a regular expression) is part of the scenario."""
        self._expected_logs.append(re.compile(pattern))

    def logs(self, level=0):
        return [r for r in self._core.logs() if r.level >= level]

    @property
    def lines(self):
        """What sensor_rig would print on standard output."""
        return self._core.lines()

    def problems(self):
        """What the teardown fails a test for: lost or refused frames, error records nobody expected."""
        found = []
        if not self.expect_losses:
            for c in self._core.counters():
                if c.refused or (c.lost and c.bus not in self._faulted):
                    found.append(f"can{c.bus}: {c.refused} frames refused, {c.lost} lost")
        for r in self.unexpected_errors:
            found.append(f"{r.ms / 1000:.3f} s: error record [{r.level}] {r.function}: {r.text}")
        return found

    # -- failure messages -----------------------------------------------------------------------------------
    def fail(self, text):
        raise ScenarioFailure(self.explain(text))

    def explain(self, text):
        """The text, then the last decoded frames of each bus and every node's outputs now."""
        lines = [text, f"at {self.now / 1000:.3f} s; the last frames:"]
        for bus in self._core.buses():
            last = [f for f in self._frames if f.bus == bus][-CONTEXT_FRAMES:]
            lines.append(f"  can{bus}:" + ("" if last else " none"))
            lines.extend(f"    {f.describe()}" for f in last)
        lines.append("the outputs:")
        lines.extend(f"  {node!r}" for node in self.nodes.values())
        return "\n".join(lines)

    # -- inside ---------------------------------------------------------------------------------------------
    def _collect(self):
        new = [Frame(raw, self.db) for raw in self._core.frames(len(self._frames))]
        self._frames.extend(new)
        records = self._core.logs(self._log_start)
        self._log_start += len(records)
        for r in records:
            if r.level >= ERROR_LEVEL and not any(p.search(r.text) for p in self._expected_logs):
                self.unexpected_errors.append(r)
        for check in list(self._checks):
            for frame in new:
                self._judge(check, check.on_frame(frame))
            self._judge(check, check.on_time(self.now))

    def _planned(self, ms, bus, message):
        return (int(ms), bus, message.arbitration_id, message.is_extended_id, message.is_remote_frame,
                bytes(message.data))

    def _candump(self, path):
        """A log python-can reads, as a candump log with canN interfaces (a candump log as it is)."""
        if _is_candump(path):
            return path
        import can

        out = tempfile.NamedTemporaryFile("w", suffix=".log", prefix="scenario_", delete=False)
        self._temporary.append(out.name)
        with out:
            for m in can.LogReader(path):
                if m.is_error_frame:
                    continue
                can_id = f"{m.arbitration_id:08X}" if m.is_extended_id else f"{m.arbitration_id:03X}"
                body = "R" if m.is_remote_frame else bytes(m.data).hex().upper()
                out.write(f"({m.timestamp:.6f}) can{bus_of(m.channel, self.interfaces)} {can_id}#{body}\n")
        return out.name


def _is_candump(path):
    if not path.endswith(".log"):
        return False
    with open(path, errors="replace") as f:
        for line in f:
            if line.strip():
                return bool(re.match(r"\s*\(\d+(\.\d+)?\)\s+\S+\s+[0-9A-Fa-f]+#", line))
    return True
