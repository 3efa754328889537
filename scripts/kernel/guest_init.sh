#!/bin/sh
# The first process of a User-Mode Linux guest started by run.sh: the host's file
# system is its root, so it runs our built programs where they are. It loads the
# CAN modules, creates the interfaces named in $sph_ifaces, runs $sph_job/command
# and leaves its exit code in $sph_job/rc. An init that returns panics the kernel,
# so every path ends in halt -f.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root
job="$sph_job"
log="$job/guest.log"
{
  mount -t proc proc /proc
  mount -t sysfs sys /sys
  mkdir -p /dev/pts /dev/shm
  mount -t devpts devpts /dev/pts
  mount -t tmpfs tmpfs /dev/shm
  modules="/usr/lib/uml/modules/$(uname -r)/kernel"
  for m in net/can/can net/can/can-raw drivers/net/can/dev/can-dev \
           drivers/net/can/vcan drivers/net/can/vxcan drivers/net/can/slcan/slcan; do
    insmod "$modules/$m.ko" || insmod "$modules/$m.ko.xz" || echo "guest: cannot load $m"
  done
  ip link set lo up
  for iface in $(echo "$sph_ifaces" | tr ',' ' '); do
    ip link add dev "$iface" type vcan && ip link set "$iface" up
  done
} >"$log" 2>&1
echo started >"$job/started"
cd "$(cat "$job/cwd")" 2>/dev/null || cd /
sh "$job/command" >"$job/output" 2>&1
echo $? >"$job/rc"
sync
halt -f
