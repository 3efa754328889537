#!/usr/bin/env bash
# Sets up, builds and runs every test of one build (default: the normal build).
# Usage: scripts/run_all_tests.sh [default|asan|tsan]
set -euo pipefail
preset="${1:-default}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j 2
