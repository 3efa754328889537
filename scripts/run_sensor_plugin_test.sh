#!/usr/bin/env bash
# Sets up, builds and runs SensorPluginTest (the main job).
# Extra arguments go to the program, e.g. --gtest_filter=test_LKS70.*
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target SensorPluginTest -j "$(nproc)"
# The module suite opens ../../unit_tests/sensors/test_lks70_recovery.xml
# relative to its working directory; the build prepares that directory.
cd build/default/run/SensorPluginTest
exec ../../src/core/plug/sensors/SensorPluginTest "$@"
