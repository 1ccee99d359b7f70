#!/usr/bin/env python3
"""Writes a copy of Debian's bochs 2.7 emulator whose CPUID hides XSAVEC and XSAVES.

Bochs 2.7 reports the compacted XSAVE area of an AVX-512 core with the standard layout's size
(CPUID leaf 0xD, sub-leaf 1), so a Linux kernel that finds XSAVEC or XSAVES checks the sizes,
finds them inconsistent and turns XSAVE off, and with it AVX and AVX-512. Without the two
instructions the kernel uses the standard layout, whose sizes bochs reports right.

The patch turns two conditional jumps in the sub-leaf 1 answer into unconditional ones. It looks
for the exact instruction bytes and refuses (exit 77, "cannot emulate") when they are not there
exactly once, so a different bochs build is never patched blindly.

usage: patch_bochs.py SOURCE DESTINATION
"""
import sys

# test $0x4,%dh ; je +3 ; or $0x6,%ecx ; mov %ecx,(%rax) ; and $0x8,%dh ; je -128
PATTERN = bytes.fromhex("f6c6047403" "83c906" "8908" "80e608" "7480")
XSAVEC_JUMP = 3   # offset of the first je: skips advertising XSAVEC and XGETBV1
XSAVES_JUMP = 13  # offset of the second je: skips advertising XSAVES


def main() -> int:
    source, destination = sys.argv[1], sys.argv[2]
    data = bytearray(open(source, "rb").read())
    where = data.find(PATTERN)
    if where < 0 or data.find(PATTERN, where + 1) >= 0:
        print(f"patch_bochs: {source} is not the bochs build this patch knows", file=sys.stderr)
        return 77
    data[where + XSAVEC_JUMP] = 0xEB
    data[where + XSAVES_JUMP] = 0xEB
    with open(destination, "wb") as out:
        out.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
