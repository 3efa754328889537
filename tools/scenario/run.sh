#!/usr/bin/env bash
# Runs scenario files (or folders) with pytest on Debian's Python, with the rig
# fixture's plugin loaded; builds the extension module first. Extra arguments go
# to pytest: tools/scenario/run.sh my_scenario.py -k dropout
# SCENARIO_PRESET picks the build (default: default).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
preset="${SCENARIO_PRESET:-default}"
if [ ! -f "$root/build/$preset/CMakeCache.txt" ]; then
  (cd "$root" && cmake --preset "$preset" >/dev/null)
fi
(cd "$root" && cmake --build --preset "$preset" --target _sensor_scenario -j "$(source "$root/scripts/build_jobs.sh"; build_jobs)" >/dev/null)
export PYTHONPATH="$root/build/$preset/tools/scenario:$root/tools/scenario/python${PYTHONPATH:+:$PYTHONPATH}"
exec /usr/bin/python3 -m pytest -p sensor_scenario.plugin "$@"
