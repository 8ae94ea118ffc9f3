#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's image and relocs session, as a user types it.
# Usage: readme_session.sh PROGRAM SCRATCH_DIR
set -euo pipefail
cli=$1
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$2" && mkdir -p "$2" && cd "$2"
fail() { echo "FAIL: $*" >&2; exit 1; }

python3 "$here/../../../examples/make-object.py" obj.o
"$cli" relocs --base 0x4c000 --defsym ext=0x4c100 obj.o >listing.txt
grep -qx '  0x8 *0x4c028 *2 *0x0 *0x1234 *0x0 *ok *#0+0x1234' listing.txt || fail "$(cat listing.txt)"
"$cli" image --base 0x4c000 --defsym ext=0x4c100 obj.o -o obj.bin --map obj.map
[ "$(od -An -tx1 obj.bin | tr -d ' \n')" = \
  00c1f4ff0a30f9ff08f0f0ff00c10400000000000000000000000000000000000cc00400000000003412 ] ||
  fail "image $(od -An -tx1 obj.bin)"
grep -qx '  0x000000000004c010 0x0000000000000010 .bss (NOBITS)' obj.map || fail "$(cat obj.map)"
value=$("$cli" relocs --json --base 0x4c000 --defsym ext=0x4c100 obj.o |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["relocation_sections"][0]["entries"][2]["value"])')
[ "$value" = 0x4c020 ] || fail "json value $value"
status=0
"$cli" image --base 0x100000 obj.o -o new.bin 2>stderr.txt || status=$?
[ "$status" = 1 ] || fail "status $status"
[ ! -e new.bin ] || fail "image written on refusal"
[ "$(wc -l <stderr.txt)" = 2 ] || fail "$(cat stderr.txt)"
echo "ok: readme session"
