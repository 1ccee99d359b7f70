#!/usr/bin/env bash
# Runs the AVX-512 forms of the library on an emulated AVX-512 core, for machines that have none.
#
#   tests/emulated/run_avx512.sh BUILD_DIR
#
# The emulated machine is Debian's bochs (a Skylake-X core with AVX-512F/CD/BW/DQ/VL) booting
# Debian's cloud kernel from a CD image whose initial RAM disk holds busybox, the test programs of
# BUILD_DIR and the libraries they load. In it, unit_tests runs whole (its Widths/…/avx512 cases
# run for real there) and host_tests runs whole with VANTREL_VECTOR_WIDTH=avx512, as the
# width-avx512 ctest cases do on a real AVX-512 machine.
#
# Prints each case as "emulated-avx512.<program>.<case>: passed|failed|skipped" and a last line
# "emulated avx512: P passed, F failed, S skipped". Exit 0 when every case passed or was skipped,
# 1 when a case failed or the emulated run did not come to its end, 77 when this machine cannot
# emulate (bochs or the kernel package missing).
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: run_avx512.sh BUILD_DIR}" && pwd)
work="$build/emulated"
limit=${VANTREL_EMULATED_TIMEOUT:-2400}
cannot() { echo "emulated avx512: cannot emulate here: $*"; exit 77; }

for tool in bochs-bin xorriso cpio gzip python3; do
  command -v "$tool" >/dev/null || cannot "$tool is not installed (scripts/install-deps.sh test)"
done
[ -x /bin/busybox ] || cannot "busybox-static is not installed"
[ -e /usr/lib/ISOLINUX/isolinux.bin ] && [ -e /usr/lib/syslinux/modules/bios/ldlinux.c32 ] ||
  cannot "isolinux is not installed"
for program in tests/unit_tests tests/host_tests library/vantrel.so; do
  [ -e "$build/$program" ] || { echo "emulated avx512: $build/$program is missing"; exit 1; }
done

mkdir -p "$work"
rm -rf "$work/initrd" "$work/iso" "$work/serial.txt"

# Debian's cloud kernel, downloaded once as a package and kept beside the build.
kernel=$(ls "$work"/vmlinuz-* 2>/dev/null | head -n 1)
if [ -z "$kernel" ]; then
  kernel_package() { apt-cache depends linux-image-cloud-amd64 2>/dev/null | sed -nE 's/.*Depends: (linux-image-[^ ]+)$/\1/p' | head -n 1; }
  package=$(kernel_package)
  if [ -z "$package" ] && [ "$(id -u)" -eq 0 ]; then apt-get update -q >/dev/null 2>&1; package=$(kernel_package); fi
  [ -n "$package" ] || cannot "no linux-image-cloud-amd64 package is known to apt"
  (cd "$work" && apt-get download -q "$package" >/dev/null 2>&1) || cannot "apt-get download $package failed"
  rm -rf "$work/kernel-package" && dpkg-deb -x "$work/$package"_*.deb "$work/kernel-package" &&
    cp "$work"/kernel-package/boot/vmlinuz-* "$work"/ && rm -rf "$work/kernel-package" "$work/$package"_*.deb
  kernel=$(ls "$work"/vmlinuz-* 2>/dev/null | head -n 1)
  [ -n "$kernel" ] || cannot "the package $package holds no kernel"
fi

python3 "$here/patch_bochs.py" "$(command -v bochs-bin)" "$work/bochs" || cannot "this bochs cannot be patched"
chmod +x "$work/bochs"

# The RAM disk: busybox, the programs at the paths they were built at (host_tests finds the
# plug-in through VANTREL_PLUGIN), and every library they load.
root="$work/initrd"
mkdir -p "$root"/{bin,proc,sys,dev,tmp}
cp /bin/busybox "$root/bin/"
cp "$here/guest_init.sh" "$root/init" && chmod +x "$root/init"
copy_with_libraries() {
  mkdir -p "$root$(dirname "$1")" && cp "$1" "$root$1"
  ldd "$1" | grep -oE '/[^ ]+' | while read -r lib; do
    mkdir -p "$root$(dirname "$lib")" && cp -L "$lib" "$root$lib"
  done
}
copy_with_libraries "$build/tests/unit_tests"
copy_with_libraries "$build/tests/host_tests"
copy_with_libraries "$build/library/vantrel.so"
cat >"$root/programs.txt" <<LIST
unit $build/tests/unit_tests
host $build/tests/host_tests VANTREL_PLUGIN=$build/library/vantrel.so VANTREL_VECTOR_WIDTH=avx512
LIST

mkdir -p "$work/iso/isolinux"
(cd "$root" && find . | cpio -o -H newc 2>/dev/null | gzip -1) >"$work/iso/initrd.gz"
cp "$kernel" "$work/iso/vmlinuz"
cp /usr/lib/ISOLINUX/isolinux.bin /usr/lib/syslinux/modules/bios/ldlinux.c32 "$work/iso/isolinux/"
# nopku: the kernel would enable protection keys, whose state bochs does not save consistently.
cat >"$work/iso/isolinux/isolinux.cfg" <<CFG
DEFAULT linux
LABEL linux
 KERNEL /vmlinuz
 APPEND initrd=/initrd.gz console=ttyS0 quiet panic=-1 nopku mitigations=off
CFG
xorriso -as mkisofs -quiet -o "$work/boot.iso" -b isolinux/isolinux.bin -c isolinux/boot.cat \
  -no-emul-boot -boot-load-size 4 -boot-info-table "$work/iso" 2>/dev/null ||
  { echo "emulated avx512: the boot image could not be made"; exit 1; }

# Headless: the VNC display waits for no viewer; the serial port goes to a file. The emulated
# clock runs by instructions (sync=none), so a busy host slows the run but changes nothing in it.
cat >"$work/bochsrc" <<RC
megs: 1024
cpu: model=corei7_skylake_x, count=1, ips=200000000
romimage: file=/usr/share/bochs/BIOS-bochs-latest
vgaromimage: file=/usr/share/vgabios/vgabios.bin
ata0-master: type=cdrom, path=$work/boot.iso, status=inserted
boot: cdrom
com1: enabled=1, mode=file, dev=$work/serial.txt
display_library: rfb, options="timeout=0"
speaker: enabled=0
log: $work/bochs.log
info: action=ignore
clock: sync=none
panic: action=fatal
RC
echo continue >"$work/debugger.rc"
echo "emulated avx512: booting $(basename "$kernel") on an emulated Skylake-X core (takes minutes)"
started=$SECONDS
(cd "$work" && timeout "$limit" ./bochs -q -f "$work/bochsrc" -rc "$work/debugger.rc" \
  </dev/null >"$work/bochs.out" 2>&1)
echo "emulated avx512: the emulated machine ran $((SECONDS - started)) s"

python3 - "$work/serial.txt" <<'PY'
import re, sys
text = open(sys.argv[1], errors="replace").read() if len(sys.argv) > 1 else ""
lines = text.splitlines()
passed = failed = skipped = 0
program = None
ended = set()
processor = next((l for l in lines if l.startswith("=== emulated processor:")), None)
if processor:
    print("emulated avx512:", processor[4:])
for line in lines:
    if m := re.match(r"=== program (\S+)", line):
        program = m.group(1)
    elif m := re.match(r"=== exit (\S+) (\d+)", line):
        ended.add(m.group(1))
        if m.group(2) != "0":
            print(f"emulated-avx512.{m.group(1)}: the program exited with {m.group(2)}")
            failed += 1
    elif m := re.match(r"\[\s+(OK|FAILED|SKIPPED)\s+\] (\S+\.\S+) \(", line):
        verdict = {"OK": "passed", "FAILED": "failed", "SKIPPED": "skipped"}[m.group(1)]
        passed += verdict == "passed"
        failed += verdict == "failed"
        skipped += verdict == "skipped"
        if verdict != "passed":
            print(f"emulated-avx512.{program}.{m.group(2)}: {verdict}")
if "avx512f" not in (processor or ""):
    print("emulated avx512: the emulated processor has no AVX-512 (or the run did not start)")
    failed += 1
for name in ("unit", "host"):
    if name not in ended:
        print(f"emulated avx512: {name} did not run to its end")
        failed += 1
print(f"emulated avx512: {passed} passed, {failed} failed, {skipped} skipped")
sys.exit(1 if failed else 0)
PY
status=$?
[ $status -eq 0 ] || tail -n 60 "$work/serial.txt" 2>/dev/null
exit $status
