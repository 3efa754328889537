#!/usr/bin/env bash
# Checks the two top-level scripts' command lines: run_all_tests.sh refuses
# what it does not use before doing anything, and run_sensor_plugin_test.sh
# writes a relative --gtest_output where its caller stands.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# run_all_tests.sh: arguments it takes, and ones it must refuse without running.
for args in "default --gtest_filter=x" "bogus" "asan tsan" "--gtest_filter=x"; do
  # shellcheck disable=SC2086
  out="$(bash "$root/scripts/run_all_tests.sh" $args 2>&1)"
  code=$?
  [ "$code" -eq 2 ] || fail "run_all_tests.sh $args: exit $code, expected 2"
  [[ "$out" == "usage: scripts/run_all_tests.sh [default|asan|tsan]" ]] || fail "run_all_tests.sh $args printed: $out"
done
out="$(bash "$root/scripts/run_all_tests.sh" --help)" || fail "run_all_tests.sh --help: exit $?"
[[ "$out" == usage:* ]] || fail "run_all_tests.sh --help printed: $out"

# The build's job count: the cores the process may run on, or CMake's variable.
allowed="$(/usr/bin/python3 -c 'import os; print(*sorted(os.sched_getaffinity(0))[:2], sep=",")')"
cases=("${allowed%%,*}||1" "${allowed%%,*}|5|5")
[[ "$allowed" == *,* ]] && cases+=("$allowed||2")
for case in "${cases[@]}"; do
  IFS='|' read -r cores level expected <<<"$case"
  jobs="$(CMAKE_BUILD_PARALLEL_LEVEL="$level" taskset -c "$cores" bash -c "source '$root/scripts/build_jobs.sh'; build_jobs")"
  [ "$jobs" = "$expected" ] || fail "build_jobs on cores $cores, level '$level': $jobs, expected $expected"
done

# run_sensor_plugin_test.sh: relative report paths land in the caller's folder,
# absolute ones where they say.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/caller" "$work/abs"
(cd "$work/caller" && bash "$root/scripts/run_sensor_plugin_test.sh" --gtest_filter=test_QuiloCommProtocolUnit.TestValueToBuffer \
  --gtest_output=xml:report.xml >"$work/out1" 2>&1) || fail "relative xml run: exit $?"
[ -s "$work/caller/report.xml" ] || fail "no report.xml in the caller's folder"
(cd "$work/caller" && GTEST_OUTPUT=json:sub/ bash "$root/scripts/run_sensor_plugin_test.sh" \
  --gtest_filter=test_QuiloCommProtocolUnit.TestValueToBuffer >"$work/out2" 2>&1) || fail "GTEST_OUTPUT run: exit $?"
[ -s "$work/caller/sub/SensorPluginTest.json" ] || fail "no sub/SensorPluginTest.json in the caller's folder"
(cd "$work/caller" && bash "$root/scripts/run_sensor_plugin_test.sh" --gtest_filter=test_QuiloCommProtocolUnit.TestValueToBuffer \
  "--gtest_output=xml:$work/abs/r.xml" >"$work/out3" 2>&1) || fail "absolute xml run: exit $?"
[ -s "$work/abs/r.xml" ] || fail "no report at the absolute path"
if [ "$failed" -ne 0 ]; then
  cat "$work"/out*
  exit 1
fi
echo "scripts: all checks passed"
