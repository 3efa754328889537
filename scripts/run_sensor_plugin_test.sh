#!/usr/bin/env bash
# Sets up, builds and runs SensorPluginTest (the main job).
# Extra arguments go to the program, e.g. --gtest_filter=test_LKS70.*
# A relative --gtest_output path is taken from the caller's folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
caller="$PWD"

# googletest resolves the path against its working directory, which is the
# build's run folder below; anchor it at the caller's folder instead.
anchored_output() {
  local value="$1" format path
  format="${value%%:*}"
  if [ "$format" = "$value" ]; then
    path=""
  else
    path="${value#*:}"
  fi
  case "$path" in
    /*) echo "$value" ;;
    "") echo "$format:$caller/test_detail.$format" ;;
    *) echo "$format:$caller/$path" ;;
  esac
}

args=()
for arg in "$@"; do
  case "$arg" in
    --gtest_output=*) args+=("--gtest_output=$(anchored_output "${arg#--gtest_output=}")") ;;
    *) args+=("$arg") ;;
  esac
done
if [ -n "${GTEST_OUTPUT:-}" ]; then
  GTEST_OUTPUT="$(anchored_output "$GTEST_OUTPUT")"
  export GTEST_OUTPUT
fi

cd "$root"
source scripts/build_jobs.sh
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target SensorPluginTest -j "$(build_jobs)"
# The module suite opens ../../unit_tests/sensors/test_lks70_recovery.xml
# relative to its working directory; the build prepares that directory.
cd build/default/run/SensorPluginTest
exec ../../src/core/plug/sensors/SensorPluginTest ${args[@]+"${args[@]}"}
