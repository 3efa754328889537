#!/usr/bin/env bash
# How the shipped cases were made: our own rig in real time, its frame
# log kept, with the commands typed at fixed moments. Run again only to make
# new logs on purpose (the expected outputs then need --record again).
#   field_logs/make_cases.sh build/default/tools/sensor_rig/sensor_rig
set -euo pipefail
rig=${1:?usage: make_cases.sh PATH/TO/sensor_rig}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Lines on standard input at the given seconds after the start: "SECONDS LINE".
script() {
  local start=$EPOCHREALTIME
  while read -r at line; do
    sleep "$(awk -v at="$at" -v start="$start" -v now="$EPOCHREALTIME" \
      'BEGIN { wait = start + at - now; print (wait > 0 ? wait : 0) }')"
    echo "$line"
  done
}

# 1. A normal drilling session: the controller reports a growing drilling
# length while the node starts a hole, calibrates and finishes it.
script <<'LINES' | "$rig" --seconds 20 --candump "$work/drilling.log" >/dev/null 2>&1
1 set length 0.4
3 start 1.57 0.05 12
6 set length 2.5
9 calibrate
11 set length 6.75
14 set length 11.5
17 finished
LINES
mkdir -p "$here/drilling_session"
cp "$work/drilling.log" "$here/drilling_session/frames.log"
# drilling_session/commands.txt is written by hand: the three commands at the
# times of the node's first frame of each in the new log.

# 2. A unit that fails and recovers: the devices in one rig, which logs what the
# units say on their bus, the nodes in another that restarts them.
port=$(python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])")
script <<'LINES' | "$rig" --devices-only --socketcand "$port" --seconds 22 --candump "$work/units.log" >/dev/null 2>&1 &
5 fail slave dropout
12 fail master quality
LINES
devices=$!
sleep 1
"$rig" --bus 1=socketcand://127.0.0.1:$port/can1 --bus 2=socketcand://127.0.0.1:$port/can2 --seconds 20 \
  </dev/null >/dev/null 2>&1
wait "$devices"
mkdir -p "$here/unit_recovery"
cp "$work/units.log" "$here/unit_recovery/frames.log"

# 3. A controller that falls silent for 6 s and returns: a session of the rig
# with the controller's frames between 7 s and 13 s cut out of its log.
script <<'LINES' | "$rig" --seconds 20 --candump "$work/silence.log" >/dev/null 2>&1
1 set length 1.25
10 set length 3.5
LINES
mkdir -p "$here/controller_silence"
python3 - "$work/silence.log" "$here/controller_silence/frames.log" <<'PY'
import sys
lines = open(sys.argv[1]).read().splitlines()
start = float(lines[0][1:lines[0].index(")")])
with open(sys.argv[2], "w") as out:
    for line in lines:
        t = float(line[1:line.index(")")]) - start
        if " 1F20005B#" in line and 7.0 <= t < 13.0:
            continue
        out.write(line + "\n")
PY

# 4. Readings on the distance node's limits (a spread of exactly its tolerance,
# quality lost for less and for more than the hold-over) and a slave that falls
# silent and is restarted: made by make_unit_log.py, since no unit of ours can
# be told to send such readings. The case's tree.xml sets the limits.
/usr/bin/python3 "$here/make_unit_log.py" distance_edges "$here/distance_edges/frames.log"

# 5. The protocol node's commands against the simulated controller
# (protocol_commands/commands.txt), the log playing a steady pair of units.
/usr/bin/python3 "$here/make_unit_log.py" steady "$here/protocol_commands/frames.log"

# 6. Steady units 15, 26 and 25, which hex_ids/tree.xml names in hexadecimal.
/usr/bin/python3 "$here/make_unit_log.py" hex_ids "$here/hex_ids/frames.log"

# 7. Nodes whose attributes sit on the edges of what they accept, on units 15,
# 26 and 1 (attribute_edges/tree.xml), with readings of the highest quality, of
# one below the fallback limit and of one above it.
/usr/bin/python3 "$here/make_unit_log.py" attribute_edges "$here/attribute_edges/frames.log"

# 8. A slave that falls silent for 3 s and comes back: the node restarts the pair
# and, ten seconds after the last restart, sends its initial activation once.
/usr/bin/python3 "$here/make_unit_log.py" slave_restart "$here/slave_restart/frames.log"
