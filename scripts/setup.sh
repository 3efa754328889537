#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need.
# Safe to run repeatedly: it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libwxgtk3.2-dev          # wx-config and the wxBase library (only wxBase is linked)
  libgtest-dev libgmock-dev googletest
  libtinyxml-dev
  libcurl4-openssl-dev
  libbenchmark-dev libeigen3-dev   # benchmarks only
  can-utils python3-can            # reading the CAN frame log back in its test
  python3-matplotlib               # scripts/plot_frames.py
  ninja-build                      # scripts/mutants.py: quick incremental rebuilds of each mutant
  python3-canmatrix                # the signal database (DBC): plot_frames.py and its tests
  clang libclang-rt-14-dev         # preset fuzz: the libFuzzer targets of the socketcand state machines
  pybind11-dev python3-pytest      # the Python scenario layer and its tests (Debian's /usr/bin/python3)
  python3-dev                      # the headers the scenario layer's extension module builds against
  user-mode-linux kmod iproute2    # a real Linux kernel as a process: the kernel CAN bench
  libsocketcan-dev                 # a CAN controller's state and error counters over netlink
  gcovr                            # line coverage of the tests
  tmux                             # the live rig at a terminal, typed into and read back in its test
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
