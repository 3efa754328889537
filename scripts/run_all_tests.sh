#!/usr/bin/env bash
# Sets up, builds and runs every test of one build (default: the normal build).
set -euo pipefail
usage="usage: scripts/run_all_tests.sh [default|asan|tsan]"
case "$#:${1:-}" in
  0: | 1:default | 1:asan | 1:tsan) ;;
  1:-h | 1:--help)
    echo "$usage"
    exit 0
    ;;
  *)
    # Anything else would be dropped silently and the whole run would go ahead.
    echo "$usage" >&2
    exit 2
    ;;
esac
preset="${1:-default}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/build_jobs.sh
bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(build_jobs)"
ctest --preset "$preset" -j2 --output-junit junit.xml
