"""Background checks: rules that hold on every frame while a scope is open."""


class Check:
    """A rule judged on each new frame and at each step; `violation` returns a text or None."""

    def __init__(self, rig, what):
        self.rig = rig
        self.what = what
        self.opened_ms = rig.now

    def on_frame(self, frame):
        return None

    def on_time(self, ms):
        return None

    def deadline(self):
        """The time by which something must happen, or None: stepping stops there to judge it."""
        return None

    def __enter__(self):
        self.rig._add_check(self)
        return self

    def __exit__(self, kind, value, traceback):
        self.rig._remove_check(self)
        if kind is None:
            # A scope that ends cleanly is judged once more at its end.
            self.rig._judge(self, self.on_time(self.rig.now))
        return False


class CycleTime(Check):
    """The message comes every period_ms, within tolerance_ms, for as long as the scope is open."""

    def __init__(self, rig, message, period_ms, tolerance_ms, bus=None, signals=None):
        super().__init__(rig, f"{message} every {period_ms} ms within {tolerance_ms} ms")
        self.message, self.bus, self.signals = message, bus, signals
        self.period, self.tolerance = period_ms, tolerance_ms
        self.last_ms = None

    def on_frame(self, frame):
        if not frame.matches(self.message, self.bus, self.signals):
            return None
        last, self.last_ms = self.last_ms, frame.ms
        if last is None:
            return None
        gap = frame.ms - last
        if gap < self.period - self.tolerance:
            return f"{frame.name or hex(frame.id)} came {gap} ms after the one before (at {last / 1000:.3f} s): " \
                   f"{frame.describe().strip()}"
        return None

    def deadline(self):
        since = self.opened_ms if self.last_ms is None else self.last_ms
        return since + self.period + self.tolerance + 1

    def on_time(self, ms):
        if ms >= self.deadline():
            seen = "none since the check began" if self.last_ms is None else f"the last at {self.last_ms / 1000:.3f} s"
            return f"no {self.message} for {ms - (self.deadline() - self.period - self.tolerance - 1)} ms " \
                   f"at {ms / 1000:.3f} s ({seen})"
        return None


class Never(Check):
    """The message (with these signal values) does not appear while the scope is open."""

    def __init__(self, rig, message, bus=None, signals=None):
        shown = f" with {signals}" if signals else ""
        super().__init__(rig, f"no {message}{shown}")
        self.message, self.bus, self.signals = message, bus, signals

    def on_frame(self, frame):
        if frame.matches(self.message, self.bus, self.signals):
            return f"{frame.name or hex(frame.id)} appeared: {frame.describe().strip()}"
        return None


class SignalRange(Check):
    """Every frame of the message keeps the signal within [low, high] while the scope is open."""

    def __init__(self, rig, message, signal, low, high, bus=None):
        super().__init__(rig, f"{message}.{signal} within [{low}, {high}]")
        self.message, self.signal, self.low, self.high, self.bus = message, signal, low, high, bus

    def on_frame(self, frame):
        if not frame.matches(self.message, self.bus):
            return None
        value = frame.signals.get(self.signal)
        if value is not None and not self.low <= value <= self.high:
            return f"{self.signal} = {value} outside [{self.low}, {self.high}]: {frame.describe().strip()}"
        return None
