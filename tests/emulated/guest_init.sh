#!/bin/busybox sh
# The first process of the emulated machine: runs each GoogleTest program the image holds at
# the vector width of the emulated core and writes every line to the serial port, which the
# emulator saves to a file for run_avx512.sh to read. Then powers the machine off.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
# The RAM disk is writable as it is: no file system goes over it, since the programs may sit
# under any path, /tmp too.
mkdir -p /tmp
exec >/dev/ttyS0 2>&1
echo "=== emulated processor: $(grep -o -E 'avx512[a-z]*|avx2' /proc/cpuinfo | sort -u | tr '\n' ' ')"
cd /tmp
while read -r name program environment; do
  echo "=== program $name"
  env $environment "$program" --gtest_color=no --gtest_brief=0
  echo "=== exit $name $?"
done </programs.txt
echo "=== done"
sync
# The kernel writes to the serial port from a buffer: give it time to empty before the power goes.
sleep 3
poweroff -f
