#!/usr/bin/python3
"""Draws a CAN frame log (candump format, as ZYSENSORS_CANDUMP or sensor_rig --candump write it).

    scripts/plot_frames.py LOG OUT.png

Decodes the drilling-controller protocol messages (29-bit identifiers 0x1F100000 +
device to the controller, 0x1F200000 + device from it) and draws:
  - per value number, when messages went out to the controller and came in from it,
    with the acknowledgements (ok / not ok) and the distance units' CANopen
    activation frames (NMT start, SDO write) on rows of their own;
  - the heartbeat value over time;
  - the position values (numbers 1 to 6) over time, each scaled to its own range;
  - the command values (numbers 10 and up) as sent, with the controller's answers.

Needs Debian's python3-can and python3-matplotlib (scripts/setup.sh installs both).
"""
import argparse
import math
import struct
import sys
from collections import defaultdict

import can

TO_CONTROLLER = 0x1F100000
FROM_CONTROLLER = 0x1F200000

KIND_HEARTBEAT, KIND_VALUE, KIND_ACK = 0, 2, 3

POSITION_NAMES = {1: "yaw", 2: "longitude", 3: "latitude", 4: "altitude", 5: "satellites", 6: "dilution"}
COMMAND_NAMES = {10: "depth", 11: "hole yaw", 12: "hole angle", 16: "hole length", 30: "start drill",
                 32: "hole finished", 33: "disable drilling", 34: "calibrate depth", 40: "drilling length",
                 41: "save-hole level"}

ACTIVATION_ROW = -2  # below value 0 on the timeline


def decode_payload(flags, payload):
    """The value of a message's payload bytes from its flag byte; None without an encoding.

    Bits 3 to 6 of the flag byte are the type code: class (0 unsigned, 1 signed,
    2 float) times 4 plus the payload length less one; multi-byte payloads are
    little-endian.
    """
    type_code = (flags >> 3) & 0x0F
    number_class, length = type_code >> 2, (type_code & 3) + 1
    if number_class > 2 or (number_class == 2 and length != 4) or len(payload) < length:
        return None
    raw = bytes(payload[:length])
    if number_class == 2:
        return struct.unpack("<f", raw)[0]
    return int.from_bytes(raw, "little", signed=number_class == 1)


def decode_message(data):
    """A protocol message as a dict, or None when it is not one.

    kind, number, flags, ok (acknowledgements), requested and expects_ack (from the
    flag bits) and value (the decoded payload, None for acknowledgements).
    """
    if len(data) != 8 or data[0] not in (KIND_HEARTBEAT, KIND_VALUE, KIND_ACK):
        return None
    kind, number, flags = data[0], data[1], data[3]
    message = {"kind": kind, "number": number, "flags": flags,
               "requested": kind != KIND_ACK and not flags & 0x02,
               "expects_ack": kind != KIND_ACK and bool(flags & 0x04)}
    if kind == KIND_ACK:
        message["ok"] = data[2] == 1
        message["value"] = None
    else:
        message["value"] = decode_payload(flags, data[4:8])
    return message


def classify(frame):
    """("out"|"in", device, message) for a protocol frame, ("activation", node, what) for a
    distance unit's start frame, None for anything else."""
    data = bytes(frame.data)
    if frame.is_extended_id:
        base, device = frame.arbitration_id & ~0xFF, frame.arbitration_id & 0xFF
        if base in (TO_CONTROLLER, FROM_CONTROLLER):
            message = decode_message(data)
            if message is not None:
                return ("out" if base == TO_CONTROLLER else "in", device, message)
        return None
    if frame.arbitration_id == 0x000 and len(data) >= 2 and data[0] == 0x01:
        return ("activation", data[1], "NMT start")
    if 0x600 <= frame.arbitration_id <= 0x67F and data[:3] == b"\x2F\x02\x20":
        return ("activation", frame.arbitration_id - 0x600, "SDO write 0x2002")
    return None


def read_log(path):
    try:
        frames = list(can.CanutilsLogReader(path))
    except OSError:
        raise
    except Exception as error:  # the reader has no error type of its own for a bad line
        raise ValueError(f"{path}: not a candump log ({error})") from error
    if not frames:
        raise ValueError(f"{path}: no frames")
    return frames


def draw(frames, out_path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    start = frames[0].timestamp
    timeline = defaultdict(list)       # (direction or ack kind) -> [(t, number)]
    heartbeat = []
    positions = defaultdict(list)      # number -> [(t, value)]
    commands = defaultdict(list)       # number -> [(t, value)]
    answers = defaultdict(list)        # "ack ok" / "ack not ok" -> [(t, number)]
    values_in = defaultdict(list)      # number -> [(t, value)] from the controller
    activations = defaultdict(list)    # what -> [t]
    for frame in frames:
        found = classify(frame)
        if found is None:
            continue
        t = frame.timestamp - start
        direction, _, message = found
        if direction == "activation":
            activations[message].append(t)
            continue
        number = message["number"]
        if message["kind"] == KIND_ACK:
            answers["ack ok" if message["ok"] else "ack not ok"].append((t, number))
            continue
        timeline[direction].append((t, number))
        value = message["value"]
        if direction == "out" and message["kind"] == KIND_HEARTBEAT:
            heartbeat.append((t, value))
        elif direction == "out" and number in POSITION_NAMES and value is not None:
            positions[number].append((t, value))
        elif number >= 10 and value is not None:
            (commands if direction == "out" else values_in)[number].append((t, value))

    figure, axes = plt.subplots(4, 1, figsize=(12, 13), sharex=True,
                                gridspec_kw={"height_ratios": [3, 1, 2, 2]})
    ax = axes[0]
    ax.set_title("Frames per value number")
    styles = {"out": ("C0", ">", "to the controller"), "in": ("C2", "<", "from the controller")}
    for direction, (colour, marker, label) in styles.items():
        if timeline[direction]:
            t, n = zip(*timeline[direction])
            ax.scatter(t, n, s=12, c=colour, marker=marker, label=label)
    for kind, (colour, marker) in {"ack ok": ("C2", "^"), "ack not ok": ("C3", "v")}.items():
        if answers[kind]:
            t, n = zip(*answers[kind])
            ax.scatter(t, [v + 0.45 for v in n], s=24, c=colour, marker=marker, label=kind)
    for what, (colour, marker) in {"NMT start": ("C1", "s"), "SDO write 0x2002": ("C4", "D")}.items():
        if activations[what]:
            ax.scatter(activations[what], [ACTIVATION_ROW] * len(activations[what]), s=20, c=colour,
                       marker=marker, label=f"LKS-70 {what}")
    ax.axhline(ACTIVATION_ROW + 1, color="0.8", lw=0.5)
    ax.set_ylabel("value number")
    ax.set_yticks([ACTIVATION_ROW, 0, 5, 10, 15, 20, 25, 30, 35, 40])
    ax.set_yticklabels(["activation", "0", "5", "10", "15", "20", "25", "30", "35", "40"])
    ax.legend(loc="upper left", fontsize="small", ncol=3)

    ax = axes[1]
    ax.set_title("Heartbeat (value 0)")
    if heartbeat:
        t, v = zip(*heartbeat)
        ax.step(t, v, where="post", marker=".", color="C0")
    ax.set_ylabel("status")

    ax = axes[2]
    ax.set_title("Position values (1 to 6), each scaled to its own range")
    for number in sorted(positions):
        t, v = zip(*positions[number])
        low, high = min(v), max(v)
        span = high - low if high > low else 1.0
        ax.plot(t, [(x - low) / span for x in v], marker=".", lw=0.8,
                label=f"{number} {POSITION_NAMES[number]} [{low:g} .. {high:g}]")
    ax.set_ylabel("scaled")
    if positions:
        ax.legend(loc="upper left", fontsize="small", ncol=2)

    ax = axes[3]
    ax.set_title("Command values sent (10 and up, dots) and values from the controller (crosses)")
    for number in sorted(commands):
        t, v = zip(*commands[number])
        ax.scatter(t, v, s=18, label=f"{number} {COMMAND_NAMES.get(number, '')}".strip())
    for number in sorted(values_in):
        t, v = zip(*values_in[number])
        ax.scatter(t, v, s=18, marker="x", label=f"{number} {COMMAND_NAMES.get(number, '')} in".strip())
    ax.set_yscale("symlog")
    ax.set_ylabel("value")
    ax.set_xlabel("seconds from the first frame")
    if commands or values_in:
        ax.legend(loc="upper left", fontsize="small", ncol=3)

    figure.tight_layout()
    figure.savefig(out_path, dpi=90)
    plt.close(figure)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("log", help="frame log in candump format")
    parser.add_argument("out", help="picture to write (PNG)")
    args = parser.parse_args(argv)
    try:
        frames = read_log(args.log)
        draw(frames, args.out)
    except (OSError, ValueError) as error:
        print(f"plot_frames: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
