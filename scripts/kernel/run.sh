#!/usr/bin/env bash
# Runs a command, or a short session of commands, inside a User-Mode Linux guest
# that has the kernel's CAN stack (can, can-raw, can-dev, vcan, vxcan, slcan) and
# the named vcan interfaces, and gives back its output and exit code. Exits 77
# with the reason where the guest cannot start, so that ctest reports a skip.
#   scripts/kernel/run.sh [--vcan vcan0,vcan1] [--timeout SECONDS] -- COMMAND [ARGS...]
set -uo pipefail
skip() {
  echo "SKIPPED: no kernel CAN bench: $*"
  exit 77
}
ifaces=""
limit=600
while [ $# -gt 0 ]; do
  case "$1" in
    --vcan) ifaces="$2"; shift 2 ;;
    --timeout) limit="$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "usage: scripts/kernel/run.sh [--vcan IFACES] [--timeout SECONDS] -- COMMAND [ARGS...]" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "run.sh: no command" >&2; exit 2; }
kernel="$(command -v linux.uml || true)"
[ -n "$kernel" ] || skip "linux.uml not found (install user-mode-linux)"
[ -n "$(ls /usr/lib/uml/modules/ 2>/dev/null)" ] || skip "no modules in /usr/lib/uml/modules"
command -v insmod >/dev/null || skip "insmod not found (install kmod)"
init="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/guest_init.sh"

job="$(mktemp -d "${TMPDIR:-/tmp}/sph-kernel.XXXXXX")"
trap 'rm -rf "$job"' EXIT
pwd >"$job/cwd"
# The guest starts with an empty environment: the variables that steer our programs go along.
{
  for name in $(compgen -e); do
    case "$name" in
      GTEST_*|ASAN_*|TSAN_*|UBSAN_*|LSAN_*|SPH_*|PYTHONPATH|LD_LIBRARY_PATH) printf 'export %s=%q\n' "$name" "${!name}" ;;
    esac
  done
  echo "export SPH_KERNEL_BENCH=1"
  printf '%q ' "$@"
  echo
} >"$job/command"

# The guest's memory lives in a file under TMPDIR; con0 on /dev/null keeps the
# console off the terminal.
timeout -k 10 "$limit" "$kernel" mem=512M root=/dev/root rootfstype=hostfs rootflags=/ rw \
  init="$init" sph_job="$job" sph_ifaces="$ifaces" con=null con0=fd:0,fd:1 \
  </dev/null >"$job/boot.log" 2>&1
status=$?
if [ ! -e "$job/started" ]; then
  tail -n 20 "$job/boot.log"
  skip "the guest did not start (linux.uml exit $status)"
fi
[ -e "$job/output" ] && cat "$job/output"
if [ ! -e "$job/rc" ]; then
  echo "run.sh: the command did not finish in the guest (linux.uml exit $status, limit ${limit}s)"
  cat "$job/guest.log"
  exit 1
fi
if grep -q '^guest: ' "$job/guest.log"; then
  cat "$job/guest.log"
fi
exit "$(cat "$job/rc")"
