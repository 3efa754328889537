#!/usr/bin/env python3
"""The picture of a failed field-log case: each column that differs, expected
against actual, around the first difference (marked), and below them the frames
of the buses near it (the log's and the ones the nodes sent).

usage: plot_case.py --expected E.csv --actual A.csv --junit J.xml --log frames.log
                    [--map NAME=canN]... [--before S] [--after S] --out PICTURE.png

The differing columns and the first difference are read from the JUnit
failure that sensor_rig wrote ("6–6.1 s /Core/Sensors/Boom status: expected
..."), so that the picture shows what the verdict found and nothing of its own.
"""
import argparse
import csv
import re
import sys
import xml.etree.ElementTree as ET

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

# "6–6.1 s /Core/Sensors/Boom status: expected A, got B (2 rows)" or "0.52 s can2 NAME SIGNAL: expected ..."
DIFFERENCE = re.compile(r"^(?P<start>\d+(?:\.\d+)?)(?:–(?P<end>\d+(?:\.\d+)?))? s (?P<what>\S+) (?P<column>[^:]+):")
NUMBER_COLUMNS = ("has_position", "position_m", "health", "quality", "drilling_length_m", "length_valid")
# Frames near the first difference, at most this many buses and ids in the picture.
MAX_FRAME_ROWS = 24


def differences(junit):
    failure = ET.parse(junit).getroot().find(".//failure")
    if failure is None or not failure.text:
        return []
    found = []
    for line in failure.text.splitlines():
        m = DIFFERENCE.match(line.strip())
        if m:
            found.append((float(m.group("start")), m.group("what"), m.group("column").strip()))
    return found


def read_record(path):
    rows, frames = [], []
    with open(path, newline="") as f:
        for row in csv.DictReader(line for line in f if not line.startswith("#")):
            if row.get("node"):
                rows.append(row)
            elif row.get("bus"):
                frames.append((float(row["time_s"]), "%s %s" % (row["bus"], row["id"])))
    return rows, frames


def read_log(path, interfaces):
    frames, first = [], None
    with open(path) as f:
        for line in f:
            m = re.match(r"^\((\d+\.\d+)\)\s+(\S+)\s+([0-9A-Fa-f]+)#", line)
            if not m:
                continue
            stamp = float(m.group(1))
            first = stamp if first is None else first
            frames.append((stamp - first, "%s %s" % (interfaces.get(m.group(2), m.group(2)), m.group(3).upper())))
    return frames


def series(rows, node, column):
    times, values = [], []
    for row in rows:
        if row["node"] == node:
            times.append(float(row["time_s"]))
            values.append(row.get(column, ""))
    return times, values


def draw_column(axis, node, column, expected, actual, window, first):
    sides = [("expected", expected, "tab:blue", "-"), ("actual", actual, "tab:red", "--")]
    texts = {}
    for name, rows, color, style in sides:
        times, values = series(rows, node, column)
        shown = [(t, v) for t, v in zip(times, values) if window[0] <= t <= window[1]]
        if not shown:
            continue
        if column in NUMBER_COLUMNS:
            ys = [float(v) if v != "" else float("nan") for _, v in shown]
        else:
            ys = [texts.setdefault(v or "(empty)", len(texts)) for _, v in shown]
        axis.step([t for t, _ in shown], ys, where="post", color=color, linestyle=style, label=name)
    if texts:
        axis.set_yticks(list(texts.values()))
        axis.set_yticklabels([t[:28] for t in texts], fontsize=7)
    axis.axvline(first, color="black", linewidth=1, linestyle=":")
    axis.set_title("%s %s" % (node, column), fontsize=9, loc="left")
    axis.legend(fontsize=7, loc="upper right")


def draw_frames(axis, logged, expected, actual, window, first):
    near = [f for f in logged + expected + actual if window[0] <= f[0] <= window[1]]
    labels = sorted({label for _, label in near})[:MAX_FRAME_ROWS]
    row = {label: i for i, label in enumerate(labels)}
    for frames, marker, color, name in [(logged, "|", "tab:gray", "log"), (expected, "x", "tab:blue", "expected sent"),
                                        (actual, "+", "tab:red", "actual sent")]:
        shown = [(t, row[label]) for t, label in frames if window[0] <= t <= window[1] and label in row]
        if shown:
            axis.scatter([t for t, _ in shown], [r for _, r in shown], marker=marker, color=color, s=18, label=name)
    axis.set_yticks(range(len(labels)))
    axis.set_yticklabels(labels, fontsize=7)
    axis.axvline(first, color="black", linewidth=1, linestyle=":")
    axis.set_title("frames near the first difference", fontsize=9, loc="left")
    axis.set_xlabel("time from the log's first frame (s)")
    if labels:
        axis.legend(fontsize=7, loc="upper right")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--expected", required=True)
    parser.add_argument("--actual", required=True)
    parser.add_argument("--junit", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--map", action="append", default=[], help="NAME=canN, as the case's options")
    parser.add_argument("--before", type=float, default=2.0)
    parser.add_argument("--after", type=float, default=3.0)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    found = differences(args.junit)
    if not found:
        print("plot_case: %s names no difference" % args.junit, file=sys.stderr)
        return 2
    first = min(t for t, _, _ in found)
    window = (max(0.0, first - args.before), first + args.after)
    columns = []
    for _, what, column in sorted(found):
        if what.startswith("/") and (what, column) not in columns:
            columns.append((what, column))
    expected_rows, expected_frames = read_record(args.expected)
    actual_rows, actual_frames = read_record(args.actual)
    interfaces = dict(m.split("=", 1) for m in args.map)
    logged = read_log(args.log, interfaces)

    figure, axes = plt.subplots(len(columns) + 1, 1, figsize=(11, 2.4 * (len(columns) + 1) + 1.2), sharex=True,
                                squeeze=False)
    for axis, (node, column) in zip(axes[:, 0], columns):
        draw_column(axis, node, column, expected_rows, actual_rows, window, first)
    draw_frames(axes[-1, 0], logged, expected_frames, actual_frames, window, first)
    axes[-1, 0].set_xlim(*window)
    figure.suptitle("%s: first difference at %g s (dotted)" % (args.expected, first), fontsize=10)
    figure.tight_layout()
    figure.savefig(args.out, dpi=90)
    print("plot_case: %s" % args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
