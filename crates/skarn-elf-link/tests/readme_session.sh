#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's link sessions, as a user types them.
# Usage: readme_session.sh PROGRAM SCRATCH_DIR
set -euo pipefail
cli=$1
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$2" && mkdir -p "$2" && cd "$2"
fail() { echo "FAIL: $*" >&2; exit 1; }
link() { "$cli" link -L . -ldemo -u start -e start --base 0x4c000 "$@"; }

python3 "$here/../../../examples/make-object.py" obj.o
ar rcs libdemo.a obj.o
link --defsym ext=0x4c100 -o demo.elf -Map demo.map
loads=$(readelf -l -W demo.elf | grep '^  LOAD')
[ "$loads" = "  LOAD           0x0000b0 0x000000000004c000 0x000000000004c000 0x000010 0x000010 R E 0x4
  LOAD           0x0000c0 0x000000000004c010 0x000000000004c010 0x00000a 0x000020 RW  0x8" ] ||
  fail "$loads"
readelf -s -W demo.elf | grep -qx '     3: 000000000004c100     0 NOTYPE  GLOBAL DEFAULT  ABS ext' ||
  fail "$(readelf -s -W demo.elf)"
grep -qx '           4c010            4c010        a     8         ./libdemo.a(obj.o):(.data)' demo.map ||
  fail "$(cat demo.map)"
link --defsym ext=0x4c100 --oformat binary -o demo.bin
[ "$(od -An -tx1 demo.bin | tr -d ' \n')" = 00c1f4ff0630f9ff04f0f0ff00c104000cc00400000000003412 ] ||
  fail "binary $(od -An -tx1 demo.bin)"
objcopy -I elf64-little -O binary demo.elf copy.bin && cmp copy.bin demo.bin
cp demo.elf before.elf
status=0
link -o demo.elf 2>stderr.txt || status=$?
[ "$status" = 1 ] || fail "status $status"
[ "$(cat stderr.txt)" = "skarn-elf: error: undefined symbol: ext
>>> referenced by ./libdemo.a(obj.o):(.text+0xc)" ] || fail "$(cat stderr.txt)"
cmp before.elf demo.elf || fail "a refused link changed demo.elf"
status=0
"$cli" link obj.o -o demo.elf --gc-section 2>stderr.txt || status=$?
[ "$status" = 2 ] || fail "status $status"
[ "$(cat stderr.txt)" = "skarn-elf: unknown option '--gc-section'; see 'skarn-elf link --help'" ] ||
  fail "$(cat stderr.txt)"

# The board session: a script, the memory usage, the flash image, an overflow.
cat >board.ld <<'SCRIPT'
MEMORY
{
  FLASH (rx) : ORIGIN = 0x4c000, LENGTH = 16K
  RAM (rwx)  : ORIGIN = 0x50000, LENGTH = 8K
}
ENTRY(start)
SECTIONS
{
  .text : { *(.text*) } > FLASH
  .data : { _sdata = .; *(.data*) _edata = .; } > RAM AT> FLASH
  _sidata = LOADADDR(.data);
  .bss (NOLOAD) : { *(.bss*) *(COMMON) } > RAM
  _estack = ORIGIN(RAM) + LENGTH(RAM);
}
SCRIPT
board() { "$cli" link -T "$1" --base 0x4c000 --defsym ext=0x4c100 "${@:2}"; }
usage=$(board board.ld --print-memory-usage obj.o -o fw.elf)
[ "$usage" = "Memory region         Used Size  Region Size  %age Used
           FLASH:          26 B        16 KB      0.16%
             RAM:          32 B         8 KB      0.39%" ] || fail "$usage"
loads=$(readelf -l -W fw.elf | grep '^  LOAD')
[ "$loads" = "  LOAD           0x0000e8 0x000000000004c000 0x000000000004c000 0x000010 0x000010 R E 0x4
  LOAD           0x0000f8 0x0000000000050000 0x000000000004c010 0x00000a 0x00000a RW  0x8
  LOAD           0x000100 0x0000000000050010 0x000000000004c01a 0x000000 0x000010 RW  0x8" ] ||
  fail "$loads"
board board.ld obj.o --oformat binary -o fw.bin
[ "$(od -An -tx1 fw.bin | tr -d ' \n')" = 00c1f4ff0240f9ff00f0f1ff00c104000cc00400000000003412 ] ||
  fail "flash image $(od -An -tx1 fw.bin)"
sed 's/LENGTH = 16K/LENGTH = 16/' board.ld >small.ld
cp fw.elf before.elf
status=0
board small.ld obj.o -o fw.elf 2>stderr.txt || status=$?
[ "$status" = 1 ] || fail "status $status"
[ "$(cat stderr.txt)" = "skarn-elf: error: section '.data' will not fit in region 'FLASH': region 'FLASH' overflowed by 10 bytes" ] ||
  fail "$(cat stderr.txt)"
cmp before.elf fw.elf || fail "a refused link changed fw.elf"
echo "ok: readme link session"
