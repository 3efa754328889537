#!/usr/bin/python3
"""Draws a CAN frame log (candump format, as ZYSENSORS_CANDUMP or sensor_rig --candump write it,
or python-can's logger with its direction flag).

    scripts/plot_frames.py LOG OUT.png [--dbc FILE] [--record FILE.csv]

Decodes the frames through the signal database (default docs/sensor_rig.dbc, written by
quilo_dbc from the protocol node's catalogue) and draws:
  - per value number, the protocol messages to and from the controller, its
    acknowledgements (ok / not ok), and the LKS-70 units' NMT start and SDO frames;
  - the time from each value sent for acknowledgement to its acknowledgement, per
    value number, and the values never acknowledged;
  - the LKS-70 units' reading quality, and their reading status and NMT state as rows
    of states (where the units are on the bus, as with --devices-only or a replay);
  - with --record, the nodes' outputs that sensor_rig recorded for the same log on the
    same time axis: positions and lengths, and the states (health, status, command);
  - the gaps between heartbeats against their expected interval, and status changes;
  - the values in physical units, one panel per unit (degrees, metres, radians, none),
    the cyclic ones apart from those sent on command and those of the controller, and
    the LKS-70 units' readings (where the units are on the bus, as with --devices-only);
    a cyclic value's line breaks where no frame came for more than twice its cycle
    time (from the database), and the hole is shaded.
A panel whose values never change is drawn low.
Frames whose identifiers the database does not describe are summarised in one line.

A malformed line stops with its line number; a last line cut short (a log copied off
a running machine) is left out with a warning.

Needs Debian's python3-canmatrix, python3-matplotlib and python3-numpy
(scripts/setup.sh installs them).
"""
import argparse
import array
import contextlib
import io
import logging
import os
import re
import sys
from collections import namedtuple

import numpy as np

DEFAULT_DBC = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "docs", "sensor_rig.dbc")

# The sender of the messages to the controller and of the units' start sequence.
PLUGIN = "SensorPlugin"
REMOTE = 0xFF  # length marker of a remote frame: never decoded
QUOTE = 80     # at most this much of a bad line is quoted


def load_dbc(path):
    """The database of a DBC file; ValueError with canmatrix's complaints when it does not load cleanly."""
    # canmatrix names the formats it cannot load (ldf, xls, ...) on import; they are not ours.
    logging.getLogger("canmatrix.formats").setLevel(logging.ERROR)
    import canmatrix.formats

    complaints = io.StringIO()
    handler = logging.StreamHandler(complaints)
    root = logging.getLogger("canmatrix")
    root.addHandler(handler)
    try:
        with contextlib.redirect_stdout(complaints):  # it prints lines it cannot parse
            db = canmatrix.formats.loadp_flat(path, import_type="dbc")
    finally:
        root.removeHandler(handler)
    if db is None or complaints.getvalue():
        raise ValueError(f"{path}: not a clean DBC file ({complaints.getvalue().strip() or 'nothing loaded'})")
    return db


def split_line(line):
    """(stamp, interface, frame) of a candump log line, as bytes; ValueError when it has fewer fields.

    What follows the frame is ignored, as sensor_rig's replay ignores it: python-can's
    logger ends each line with its direction flag (" R" received, " T" sent).
    """
    fields = line.split(None, 3)
    if len(fields) < 3:
        raise ValueError
    return fields[0], fields[1], fields[2]


FrameLog = namedtuple("FrameLog", "time ident extended length payload channels channel warnings")
FrameLog.__doc__ = """Frames as arrays: time (s), identifier, 29-bit flag, length (REMOTE for a
remote frame), the data bytes as one little-endian 64-bit number, the channel index into
channels; and the warnings about the log."""


def read_log(path):
    """The frames of a candump log as arrays (one pass, no object per frame)."""
    time, ident, extended = array.array("d"), array.array("I"), array.array("B")
    length, data_be, channel = array.array("B"), array.array("Q"), array.array("H")
    channels, warnings = {}, []
    with open(path, "rb") as f:
        number, line = 0, b""
        for number, line in enumerate(f, 1):
            try:
                stamp, bus, frame = split_line(line)
                if stamp[:1] != b"(" or stamp[-1:] != b")":
                    raise ValueError
                t = float(stamp[1:-1])
                name, sep, data = frame.partition(b"#")
                if not sep or not name.isalnum() or len(name) > 8:
                    raise ValueError
                i = int(name, 16)
                if data[:1] in (b"R", b"r", b"#"):  # remote, or CAN FD: no message of the database
                    n, v = REMOTE, 0
                else:
                    n = len(data) // 2
                    if len(data) % 2 or n > 8 or (data and not data.isalnum()):
                        raise ValueError
                    v = int(data, 16) if data else 0
            except ValueError:
                if not line.strip():
                    continue
                if not line.endswith(b"\n"):
                    warnings.append(f"{path}:{number}: the last line is cut short; drawn up to line {number - 1}")
                    break
                text = line.rstrip(b"\r\n").decode("ascii", "replace")
                quoted = text if len(text) <= QUOTE else text[:QUOTE] + "..."
                raise ValueError(f"{path}:{number}: not a candump line: {quoted!r}") from None
            time.append(t)
            ident.append(i)
            extended.append(len(name) > 3)
            length.append(n)
            data_be.append(v)
            channel.append(channels.setdefault(bus.decode("ascii", "replace"), len(channels)))
        else:
            if line and not line.endswith(b"\n"):
                warnings.append(f"{path}:{number}: the last line has no line end; it may be cut short")
    if not time:
        raise ValueError(f"{path}: no frames")
    n = np.frombuffer(length, dtype=np.uint8)
    # The bytes as written are a big-endian number of n bytes: shifted up to 8 bytes and
    # swapped, they are the little-endian number that DBC signal start bits count in.
    data = np.frombuffer(data_be, dtype=np.uint64)
    payload = np.zeros(len(data), dtype=np.uint64)
    for size in np.unique(n[(n > 0) & (n <= 8)]).tolist():
        rows = n == size
        payload[rows] = (data[rows] << np.uint64(8 * (8 - size))).byteswap()
    return FrameLog(np.frombuffer(time, dtype=np.float64), np.frombuffer(ident, dtype=np.uint32),
                    np.frombuffer(extended, dtype=np.uint8).astype(bool), n, payload, list(channels),
                    np.frombuffer(channel, dtype=np.uint16), warnings)


def signal_values(signal, payload, physical=True):
    """A signal of the database for an array of payloads (little-endian numbers).

    canmatrix decodes one frame at a time (about 40 us each); a million frames go
    through the same signal definitions as arrays instead.
    """
    if not signal.is_little_endian:
        raise ValueError(f"signal {signal.name}: big-endian signals are not supported")
    size = int(signal.size)
    raw = (payload >> np.uint64(int(signal.start_bit))) & np.uint64((1 << size) - 1)
    if signal.is_float:
        values = raw.astype(np.uint32).view(np.float32) if size == 32 else raw.view(np.float64)
        values = values.astype(np.float64)
    elif signal.is_signed:
        values = raw.astype(np.int64)
        values = np.where(values >= 1 << (size - 1), values - (1 << size), values)
    elif not physical:
        return raw.astype(np.min_scalar_type((1 << size) - 1))
    else:
        values = raw
    if not physical:
        return values
    return values * float(signal.factor) + float(signal.offset)


def value_code(signal, label):
    """The raw value that the signal's value table names `label`."""
    for raw, text in signal.values.items():
        if text == label:
            return int(raw)
    raise ValueError(f"signal {signal.name} has no value {label!r}")


def payload_signals(frame):
    """The signals of a protocol message's payload (bytes 4 to 7), one per value number.

    Each is multiplexed: on the value number, or the heartbeat's on the message kind.
    """
    return [s for s in frame.signals if s.mux_val is not None and int(s.start_bit) == 32]


def gaps(time, cycle_ms):
    """Indices i where more than twice the cycle time passes between frames i and i + 1."""
    if not cycle_ms or len(time) < 2:
        return np.empty(0, dtype=np.int64)
    return np.flatnonzero(np.diff(time) > 2 * cycle_ms / 1000.0)


def merged(intervals):
    """Overlapping (start, end) intervals joined, in order."""
    out = []
    for start, end in sorted(intervals):
        if out and start <= out[-1][1]:
            out[-1][1] = max(out[-1][1], end)
        else:
            out.append([start, end])
    return [tuple(i) for i in out]


Series = namedtuple("Series", "label unit time value cycle incoming")
Protocol = namedtuple("Protocol", "direction time number kind ack_ok requested expects_ack")
StateRow = namedtuple("StateRow", "label time state")  # state: texts, one per time


def decode(log, db):
    """What the drawing needs, decoded through the database.

    Returns (protocol messages, heartbeats per device (label, time, status, expected
    interval ms), value series, activation frames {row: time}, summary of frames not
    decoded).
    """
    t0 = log.time[0]
    devices = sum(1 for f in db.frames if f.is_multiplexed and f.transmitters == [PLUGIN])
    protocol, series, activation = [], [], {}
    heartbeats = []
    decoded = np.zeros(len(log.time), dtype=bool)
    for frame in db.frames:
        rows = np.flatnonzero((log.ident == frame.arbitration_id.id) & (log.extended == frame.arbitration_id.extended)
                              & (log.length == frame.size))
        decoded[rows] = True
        if not len(rows):
            continue
        payload, time = log.payload[rows], log.time[rows] - t0
        by_name = {s.name: s for s in frame.signals}
        if frame.is_multiplexed:
            outgoing = frame.transmitters == [PLUGIN]
            number = signal_values(by_name["ValueNo"], payload, physical=False)
            kind_signal = by_name["Kind"]
            kind = signal_values(kind_signal, payload, physical=False)
            is_ack = kind == value_code(kind_signal, "acknowledgement")
            ack_ok = (signal_values(by_name["AckResult"], payload, physical=False) == value_code(
                by_name["AckResult"], "ok")) if "AckResult" in by_name else np.zeros(len(rows), dtype=bool)
            requested = (signal_values(by_name["NotRequest"], payload, physical=False) == 0) & ~is_ack \
                & (kind != value_code(kind_signal, "heartbeat"))
            expects_ack = signal_values(by_name["ExpectsAck"], payload, physical=False) == 1
            protocol.append(Protocol("out" if outgoing else "in", time, number, kind, ack_ok, requested, expects_ack))
            prefix = f"{frame.name.rsplit('_', 1)[-1]}: " if devices > 1 else ""
            carries_value = ~is_ack & ~requested
            for signal in payload_signals(frame):
                pick = carries_value & (number == signal.mux_val)
                if not pick.any():
                    continue
                values = signal_values(signal, payload[pick])
                if signal.mux_val == 0 and outgoing:
                    heartbeats.append((prefix, time[pick], values, signal.cycle_time or None))
                    continue
                label = f"{prefix}{signal.mux_val} {signal.name}" + ("" if outgoing else " (from the controller)")
                series.append(Series(label, signal.unit, time[pick], values, signal.cycle_time, not outgoing))
        elif frame.name == "NMT":
            starts = signal_values(by_name["NmtCommand"], payload, physical=False) == value_code(
                by_name["NmtCommand"], "start remote node")
            activation.setdefault("NMT start", []).append(time[starts])
        elif "DistanceMin" in by_name:
            # An LKS-70 unit's reading: its two distances beside the node's values in metres.
            unit = frame.name.rsplit("_", 1)[-1]
            for name in ("DistanceMin", "DistanceMax"):
                signal = by_name[name]
                series.append(Series(f"unit {unit} {name}", signal.unit, time, signal_values(signal, payload),
                                     signal.cycle_time, True))
        elif "SdoCommand" in by_name:
            row = "SDO write" if frame.transmitters == [PLUGIN] else "SDO answer"
            activation.setdefault(row, []).append(time)
    activation = {row: np.sort(np.concatenate(parts)) for row, parts in activation.items()}

    rest = ~decoded
    known = np.zeros(len(log.time), dtype=bool)
    for frame in db.frames:
        known |= (log.ident == frame.arbitration_id.id) & (log.extended == frame.arbitration_id.extended)
    others = np.unique(log.ident[rest & ~known])
    if not rest.any():
        summary = "every frame decoded"
    else:
        summary = f"not decoded: {int((rest & ~known).sum()):,} frames of {len(others):,} identifiers not in the database"
        if len(others):
            summary += f" ({others[0]:X} .. {others[-1]:X})"
        if (rest & known).any():
            summary += f", {int((rest & known).sum()):,} of its identifiers with another length or remote"
    return protocol, heartbeats, series, activation, summary


def ack_latencies(protocol, ack_code):
    """Per value number, (send times, latency in ms or NaN when no acknowledgement came)
    of the messages to the controller that expect one. An acknowledgement answers the
    latest such message of its number sent before it; a later send of the same number
    ends the wait of the one before."""
    sends = [p for p in protocol if p.direction == "out"]
    acks = [p for p in protocol if p.direction == "in"]
    out = {}
    for p in sends:
        pick = p.expects_ack & (p.kind != ack_code)
        for number in np.unique(p.number[pick]).tolist():
            sent = p.time[pick & (p.number == number)]
            answered = np.concatenate([a.time[(a.kind == ack_code) & (a.number == number)] for a in acks] or
                                      [np.empty(0)])
            answered.sort()
            latency = np.full(len(sent), np.nan)
            for t in answered:
                k = np.searchsorted(sent, t, side="left") - 1
                if k >= 0 and np.isnan(latency[k]):
                    latency[k] = (t - sent[k]) * 1000.0
            out[number] = (sent, latency)
    return out


def unit_states(log, db):
    """The LKS-70 units' reading quality as (label, time, value) and their reading
    status and NMT state as StateRows, with the database's texts."""
    t0 = log.time[0]
    quality, rows = [], []
    for frame in db.frames:
        by_name = {s.name: s for s in frame.signals}
        if "Quality" not in by_name and "NmtState" not in by_name:
            continue
        picked = np.flatnonzero((log.ident == frame.arbitration_id.id) & (log.extended == frame.arbitration_id.extended)
                                & (log.length == frame.size))
        if not len(picked):
            continue
        unit = frame.name.rsplit("_", 1)[-1]
        time, payload = log.time[picked] - t0, log.payload[picked]
        for name, what in (("ReadingStatus", "status"), ("NmtState", "NMT")):
            if name in by_name:
                signal = by_name[name]
                codes = signal_values(signal, payload, physical=False)
                texts = {int(k): v for k, v in signal.values.items()}
                rows.append(StateRow(f"unit {unit} {what}", time, [texts.get(int(c), str(int(c))) for c in codes]))
        if "Quality" in by_name:
            quality.append((f"unit {unit}", time, signal_values(by_name["Quality"], payload)))
    return quality, sorted(rows, key=lambda r: r.label)


Record = namedtuple("Record", "values states")  # values: (label, time, numbers); states: StateRows


def read_record(path):
    """The nodes' outputs of a sensor_rig --record file: the lengths in metres per node,
    and per node its states (health, position, status, length validity, command)."""
    import csv

    with open(path, newline="") as f:
        lines = [line for line in f if not line.startswith("#")]
    reader = csv.DictReader(lines)
    if not reader.fieldnames or "time_s" not in reader.fieldnames or "node" not in reader.fieldnames:
        raise ValueError(f"{path}: not a sensor_rig --record file (no time_s and node columns)")
    by_node = {}
    for number, row in enumerate(reader, 2):
        try:
            t = float(row["time_s"])
        except (TypeError, ValueError):
            raise ValueError(f"{path}: row {number}: time_s is not a number") from None
        by_node.setdefault(row["node"].rsplit("/", 1)[-1], []).append((t, row))
    values, states = [], []
    for node, rows in by_node.items():
        time = np.array([t for t, _ in rows])
        for column in ("position_m", "drilling_length_m"):
            numbers = np.array([float(r[column]) if r.get(column) else np.nan for _, r in rows])
            if not np.isnan(numbers).all():
                values.append((f"{node} {column}", time, numbers))
        for column in ("health", "has_position", "length_valid", "status", "command"):
            texts = [r.get(column) or "" for _, r in rows]
            if any(texts):
                states.append(StateRow(f"{node} {column}", time, texts))
    return Record(values, states)


# States drawn as trouble: a flag that is 0, and texts of failures, timeouts and units
# that are not working; anything else (ok, operational, waiting, "No status") is not.
BAD_STATE = re.compile(r"^0$|fail|timeout|fatal|error|not ok|too old|too low|out of|offline|not found|stopped|"
                       r"pre-operational|boot-up|no measurement|difference", re.IGNORECASE)


def state_runs(times, states, min_gap):
    """(start time, state) of each change of state, and the texts to write: a text
    within min_gap of the one before replaces it, so a burst of changes shows where it
    ended up."""
    runs = [(times[i], states[i]) for i in range(len(states)) if i == 0 or states[i] != states[i - 1]]
    texts = []
    for t, state in runs:
        if texts and t - texts[-1][0] < min_gap:
            texts[-1] = (texts[-1][0], state)
        else:
            texts.append((t, state))
    return runs, texts


def state_rows(ax, rows, span):
    """Each row a band of its states over time (trouble in red), with its texts."""
    for k, row in enumerate(rows):
        runs, texts = state_runs(row.time, row.state, span / 12)
        ends = [t for t, _ in runs[1:]] + [row.time[-1] + span / 500]
        for (t, state), end in zip(runs, ends):
            bad = bool(BAD_STATE.search(state))
            ax.broken_barh([(t, max(end - t, span / 2000))], (k - 0.35, 0.7), color="C3" if bad else "C2",
                           alpha=0.6 if bad else 0.35)
        for t, state in texts:
            ax.annotate(state[:48], (t, k), fontsize="x-small", va="center")
    ax.set_yticks(range(len(rows)))
    ax.set_yticklabels([r.label for r in rows], fontsize="x-small")
    ax.set_ylim(-0.6, len(rows) - 0.4)


def constant(arrays):
    """True when every array holds one value throughout (NaN aside)."""
    for a in arrays:
        a = np.asarray(a, dtype=float)
        a = a[~np.isnan(a)]
        if len(a) and a.min() != a.max():
            return False
    return True


UNIT_ORDER = {"deg": 0, "m": 1, "rad": 2}
UNIT_TITLES = {"deg": "in degrees", "m": "in metres", "rad": "in radians", "": "without unit (counts, flags, ratios)"}


def draw(log, db, out_path, title, record=None):
    import matplotlib.pyplot as plt

    figure = build_figure(log, db, title, record)
    figure.savefig(out_path, dpi=80)
    plt.close(figure)


def build_figure(log, db, title, record=None):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    protocol, heartbeats, series, activation, summary = decode(log, db)
    names = value_names(db)
    # One axis per unit, and cyclic values apart from the others: a position beside a
    # command value of the same unit would flatten both.
    groups = sorted({(s.cycle, s.unit) for s in series},
                    key=lambda g: (-g[0], UNIT_ORDER.get(g[1], 3 if g[1] else 4), g[1]))
    ack_code = value_code_from(db, "acknowledgement")
    latencies = ack_latencies(protocol, ack_code)
    quality, unit_rows = unit_states(log, db)
    # The panels between the messages and the heartbeat, each (height, draw function).
    extra = []
    if latencies:
        extra.append((2, lambda ax: draw_latencies(ax, latencies)))
    if quality:
        extra.append((1 if constant(q for _, _, q in quality) else 2,
                      lambda ax: draw_steps(ax, "LKS-70 units: reading quality", quality, "quality")))
    if unit_rows:
        extra.append((0.3 + 0.3 * len(unit_rows),
                      lambda ax: draw_states(ax, "LKS-70 units: reading status and NMT state", unit_rows)))
    if record is not None and record.values:
        extra.append((1 if constant(v for _, _, v in record.values) else 2,
                      lambda ax: draw_steps(ax, "Node outputs (--record): position and drilling length, in metres",
                                            record.values, "m")))
    if record is not None and record.states:
        extra.append((0.3 + 0.3 * len(record.states),
                      lambda ax: draw_states(ax, "Node outputs (--record): states", record.states)))
    group_heights = [1 if constant(s.value for s in series if (s.cycle, s.unit) == g) else 2 for g in groups]
    heights = [4] + [h for h, _ in extra] + [2] + group_heights
    figure, axes = plt.subplots(len(heights), 1, figsize=(13, 3 + sum(heights)), sharex=True, squeeze=False,
                                gridspec_kw={"height_ratios": heights}, layout="constrained")
    axes = list(axes[:, 0])
    extra_axes = axes[1:1 + len(extra)]
    axes = [axes[0]] + axes[1 + len(extra):]
    notes = [summary] + log.warnings
    figure.suptitle(f"{title}: {len(log.time):,} frames over {log.time[-1] - log.time[0]:.1f} s\n" + "\n".join(notes),
                    fontsize="medium")

    def legend(ax):
        if ax.get_legend_handles_labels()[0]:
            ax.legend(loc="upper left", bbox_to_anchor=(1.005, 1.0), fontsize="small", borderaxespad=0)

    span = max(float(log.time[-1] - log.time[0]), 1e-3)

    def line(ax, t, y, breaks=None, **style):
        # Beyond what the width shows, each pixel column keeps its first, lowest,
        # highest and last point: the same picture from a few thousand points.
        # `breaks` are the indices after which the line stops (a hole in the frames).
        breaks = np.empty(0, dtype=np.int64) if breaks is None else breaks
        keep = np.arange(len(t))
        if len(t) > 8000:
            column = np.round(t * (2000 / span)).astype(np.int64)
            starts = np.flatnonzero(np.r_[True, column[1:] != column[:-1]])
            ends = np.r_[starts[1:], len(t)] - 1
            low = starts + np.array([np.argmin(y[a:b + 1]) for a, b in zip(starts, ends)])
            high = starts + np.array([np.argmax(y[a:b + 1]) for a, b in zip(starts, ends)])
            keep = np.unique(np.concatenate([starts, low, high, ends, breaks, breaks + 1]))
        t, y = t[keep], y[keep].astype(np.float64)
        if len(breaks):
            # A NaN after the last frame before each hole: the line stops there.
            at = np.searchsorted(keep, breaks) + 1
            t, y = np.insert(t, at, t[at - 1]), np.insert(y, at, np.nan)
        ax.plot(t, y, **style)

    def draw_latencies(ax, found):
        every = np.concatenate([lat for _, lat in found.values()])
        answered = every[~np.isnan(every)]
        missing = int(np.isnan(every).sum())
        ax.set_title("Acknowledgement latency per value number" +
                     (f": median {np.median(answered):.0f} ms, max {answered.max():.0f} ms" if len(answered) else "") +
                     (f", {missing} never acknowledged" if missing else ""))
        top = float(answered.max()) if len(answered) else 1.0
        for k, (number, (sent, latency)) in enumerate(sorted(found.items())):
            ok = ~np.isnan(latency)
            dots(ax, sent[ok], latency[ok], color=f"C{k % 10}", marker="o", markersize=5,
                 label=f"{number} {names.get(number, '')}".strip())
            if (~ok).any():
                dots(ax, sent[~ok], np.full(int((~ok).sum()), 1.15 * top), color=f"C{k % 10}", marker="x",
                     markersize=7)
        if missing:
            ax.plot([], [], color="0.3", marker="x", linestyle="none", label="never acknowledged (drawn on top)")
        ax.set_ylim(0, 1.3 * top)
        ax.set_ylabel("ms")
        legend(ax)

    def draw_steps(ax, title, found, ylabel):
        ax.set_title(title)
        for k, (label, t, v) in enumerate(found):
            line(ax, t, v, color=f"C{k}", linewidth=0.9, drawstyle="steps-post", label=label)
        ax.set_ylabel(ylabel)
        legend(ax)

    def draw_states(ax, title, rows):
        ax.set_title(title)
        state_rows(ax, rows, span)

    def dots(ax, t, y, **style):
        # Markers that would cover each other are drawn once: a million frames make a
        # few thousand distinct marks, at a fraction of the time and memory.
        if len(t) > 5000:
            low, high = float(np.min(y)), float(np.max(y))
            column = np.round(t * (2000 / span)).astype(np.int64)
            row = np.round((y - low) * (500 / (high - low))).astype(np.int64) if high > low else 0
            keep = np.unique(column * 1000 + row, return_index=True)[1]
            t, y = t[keep], y[keep]
        ax.plot(t, y, linestyle="none", **style)

    ax = axes[0]
    ax.set_title("Protocol messages per value number; LKS-70 activation frames below")
    numbers = set()
    for p in protocol:
        plain = p.kind != value_code_from(db, "acknowledgement")
        numbers.update(np.unique(p.number[plain]).tolist())
        style = {"out": dict(color="C0", marker=">", label="to the controller"),
                 "in": dict(color="C2", marker="<", label="from the controller")}[p.direction]
        dots(ax, p.time[plain & ~p.requested], p.number[plain & ~p.requested], markersize=4, **style)
        if p.requested.any():
            dots(ax, p.time[p.requested], p.number[p.requested], color="C1", marker="*", markersize=8,
                 label="request to the controller")
        acks = ~plain
        numbers.update(np.unique(p.number[acks]).tolist())
        for ok, colour, marker, label in [(True, "C2", "^", "ack ok"), (False, "C3", "v", "ack not ok")]:
            pick = acks & (p.ack_ok == ok)
            if pick.any():
                dots(ax, p.time[pick], p.number[pick] + 0.4, color=colour, marker=marker, markersize=6, label=label)
    rows = {"NMT start": -2, "SDO write": -3, "SDO answer": -4}
    for row, t in activation.items():
        dots(ax, t, np.full(len(t), rows[row]), marker="s", markersize=4, color={-2: "C1", -3: "C4", -4: "C5"}[
            rows[row]], label=f"LKS-70 {row}")
    ticks = sorted(numbers) + sorted(rows[r] for r in activation)
    ax.set_yticks(ticks)
    ax.set_yticklabels([f"{n} {names.get(n, '')}".strip() if n >= 0 else next(r for r, v in rows.items() if v == n)
                        for n in ticks], fontsize="x-small")
    ax.set_ylabel("value number")
    legend(ax)

    ax = axes[1]
    heartbeats = [h for h in heartbeats if len(h[1]) > 1]
    if heartbeats:
        expected = heartbeats[0][3]
        every = np.concatenate([np.diff(t) for _, t, _, _ in heartbeats]) * 1000.0
        late_total = int((every > 1.5 * expected).sum()) if expected else 0
        ax.set_title(f"Heartbeat (value 0): gaps between heartbeats, median {np.median(every):.0f} ms, "
                     f"max {every.max():.0f} ms" + (f", {late_total} over {1.5 * expected:.0f} ms" if expected else ""))
        if expected:
            ax.axhline(expected, color="0.5", linestyle="--", linewidth=0.8, label=f"expected {expected} ms")
        notes, marked = [], False
        for k, (prefix, t, status, _) in enumerate(heartbeats):
            gap_ms = np.diff(t) * 1000.0
            line(ax, t[1:], gap_ms, color=f"C{k}", linewidth=0.8, marker="." if len(gap_ms) < 2000 else None,
                 label=f"{prefix}gap")
            late = gap_ms > 1.5 * expected if expected else np.zeros(len(gap_ms), dtype=bool)
            if late.any():
                dots(ax, t[1:][late], gap_ms[late], color="C3", marker="x", markersize=6,
                     label="late heartbeat" if k == 0 else None)
            changes = np.flatnonzero(np.diff(status)) + 1
            for c in changes[:20]:
                ax.axvline(t[c], color="C1", linewidth=0.8, label=None if marked else "status change")
                marked = True
                ax.annotate(f"{status[c]:g}", (t[c], 1.0), xycoords=("data", "axes fraction"), fontsize="x-small",
                            color="C1", va="top")
            notes.append(f"{prefix}status {status[0]:g} throughout" if not len(changes)
                         else f"{prefix}status changes: {len(changes)}")
        ax.text(0.005, 0.04, "; ".join(notes), transform=ax.transAxes,
                fontsize="small", color="C1")
        ax.set_ylim(0, 1.25 * max(every.max(), expected or 0))
    else:
        ax.set_title("Heartbeat (value 0): fewer than two heartbeats")
    ax.set_ylabel("gap (ms)")
    legend(ax)

    for ax, (_, draw_panel) in zip(extra_axes, extra):
        draw_panel(ax)

    for ax, (cycle, unit) in zip(axes[2:], groups):
        what = f"Values sent every {cycle} ms" if cycle else "Values sent on command, and the controller's"
        ax.set_title(f"{what}, {UNIT_TITLES.get(unit, 'in ' + unit)}")
        members = [s for s in series if (s.cycle, s.unit) == (cycle, unit)]
        holes = []
        for i, s in enumerate(sorted(members, key=lambda s: (s.incoming, s.label))):
            style = dict(color=f"C{i % 10}", label=s.label)
            if s.cycle or len(s.time) > 200:
                breaks = gaps(s.time, s.cycle)
                holes.extend(zip(s.time[breaks].tolist(), s.time[breaks + 1].tolist()))
                line(ax, s.time, s.value, breaks=breaks, linewidth=0.9, drawstyle="steps-post",
                     marker="." if len(s.time) < 500 else None, markersize=3, **style)
            else:
                dots(ax, s.time, s.value, marker="x" if s.incoming else "o", markersize=6, **style)
        if holes:
            holes = merged(holes)
            ax.broken_barh([(a, b - a) for a, b in holes], (0, 1), transform=ax.get_xaxis_transform(), color="C3",
                           alpha=0.15, label=f"no frame for over twice the cycle time ({len(holes)})")
        ax.set_ylabel(unit or "value")
        legend(ax)
    axes[-1].set_xlabel("seconds from the first frame")
    return figure


def value_code_from(db, label):
    frame = next(f for f in db.frames if f.is_multiplexed)
    return value_code(frame.signal_by_name("Kind"), label)


def value_names(db):
    """Value number -> signal name, from the messages to the controller."""
    names = {}
    for frame in db.frames:
        if frame.is_multiplexed:
            for s in payload_signals(frame):
                names.setdefault(s.mux_val, s.name)
    return names


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("log", help="frame log in candump format")
    parser.add_argument("out", help="picture to write (PNG)")
    parser.add_argument("--dbc", default=DEFAULT_DBC, help="signal database (default: docs/sensor_rig.dbc)")
    parser.add_argument("--record", help="the nodes' outputs that sensor_rig --record wrote for this log")
    args = parser.parse_args(argv)
    try:
        db = load_dbc(args.dbc)
        log = read_log(args.log)
        for warning in log.warnings:
            print(f"plot_frames: warning: {warning}", file=sys.stderr)
        record = read_record(args.record) if args.record else None
        draw(log, db, args.out, os.path.basename(args.log), record)
    except (OSError, ValueError) as error:
        print(f"plot_frames: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
