#!/usr/bin/env python3
"""A candump log of LKS-70 units on can1 (the example tree's pair, 5 and 6, unless
a kind names others), made from a list of phases rather than recorded: each
unit's heartbeat and reading every 100 ms, as the units send them, with readings
that sit exactly on the node's limits. Used by make_cases.sh for the cases that
no rig session can make.

usage: make_unit_log.py distance_edges|steady|hex_ids|attribute_edges|slave_restart OUT_LOG
"""
import sys

START_US = 1797603079000000
PERIOD_US = 100000
OPERATIONAL = 0x05
STATUS_OK = 0x01


def reading(minimum_m, maximum_m, quality):
    counts = [round(v * 10000) & 0xFFFFFF for v in (minimum_m, maximum_m)]
    data = counts[0].to_bytes(3, "little") + counts[1].to_bytes(3, "little") + bytes([quality, STATUS_OK])
    return data.hex().upper()


# (from s, to s, unit, what) in the order they apply; later phases win.
# unit: a node id, or None for every unit. what: ("reading", min, max, quality) or ("silent",)
PHASES = {
    "distance_edges": [
        # Quality 0 for 0.4 s: inside the 0.5 s hold-over, the position holds.
        (1.0, 1.4, 5, ("reading", 0.25, 0.25, 0)),
        # A spread of exactly the tree's tolerance_minmax (0.0625 m) on the master:
        # still a good reading.
        (2.0, 3.0, 5, ("reading", 0.25, 0.3125, 90)),
        # Quality 0 for 1.5 s: the hold-over runs out, then the pair recovers.
        (6.0, 7.5, 5, ("reading", 0.25, 0.25, 0)),
        # The slave falls silent for 1.5 s: the node restarts it, and it comes back.
        (8.5, 10.0, 6, ("silent",)),
    ],
    "steady": [],
    # Steady units 15, 26 and 25, which hex_ids' tree names as 0x0f, 0x1A and 0x19.
    "hex_ids": [],
    # Units 15, 26 and 1 for nodes whose attributes sit on the edges of what they
    # accept (attribute_edges/tree.xml).
    "attribute_edges": [
        # Quality 255, the highest: the one reading that a limit of 255 passes.
        (1.0, 2.0, None, ("reading", 0.25, 0.25, 255)),
        # Quality 20 for 2 s, below the fallback limit of 35: positions are held
        # for the fallback's 1 s, then lost.
        (3.0, 5.0, None, ("reading", 0.25, 0.25, 20)),
        # Quality 40 for 1 s: above the fallback limit, below the highest.
        (6.0, 7.0, None, ("reading", 0.25, 0.25, 40)),
    ],
    # The slave falls silent for 3 s, long before the node's initial activation
    # is due: the node restarts the pair every second until the slave is back,
    # and sends the initial activation once, ten seconds after the last restart.
    "slave_restart": [(2.0, 5.0, 6, ("silent",))],
}
UNITS = {"hex_ids": (15, 26, 25), "attribute_edges": (15, 26, 1)}
SECONDS = {"distance_edges": 12.0, "steady": 8.0, "hex_ids": 4.0, "attribute_edges": 8.0, "slave_restart": 26.0}


def main():
    kind, out = sys.argv[1], sys.argv[2]
    seconds = SECONDS[kind]
    units = UNITS.get(kind, (5, 6))
    master = units[0]
    # The master's heartbeat opens the log, the traffic follows from 55 ms: the
    # first read of the application then comes before any reading, on every
    # copy of the log whose stamps move by a millisecond or two.
    lines = ["(%d.%06d) can1 %03X#%02X\n" % (START_US // 1000000, START_US % 1000000, 0x700 + master, OPERATIONAL)]
    t = 55000
    while t <= seconds * 1e6:
        for index, unit in enumerate(units):
            what = ("reading", 0.25, 0.25, 90)
            for start, end, u, phase in PHASES[kind]:
                if u in (None, unit) and start * 1e6 <= t < end * 1e6:
                    what = phase
            if what[0] == "silent":
                continue
            stamp = START_US + t + 10 * index
            lines.append("(%d.%06d) can1 %03X#%02X\n" % (stamp // 1000000, stamp % 1000000, 0x700 + unit, OPERATIONAL))
            lines.append("(%d.%06d) can1 %03X#%s\n" % (stamp // 1000000, stamp % 1000000 + 5, 0x180 + unit,
                                                      reading(*what[1:])))
        t += PERIOD_US
    with open(out, "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
