#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the skarn-elf program on real files and checks its work with binutils
# and cmp. Usage: cli_test.sh PROGRAM SCRATCH_DIR CASE
set -euo pipefail
cli=$1
scratch=$2
case_name=$3
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "FAIL: $case_name: $*" >&2
  exit 1
}

dir="$scratch/$case_name"
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"

# An object whose .data holds 16 known bytes, with a .bss beside it.
make_object() { # NAME 32|64
  cat >"$1.s" <<'ASM'
        .data
        .byte 0x00, 0x00, 0xf0, 0xff, 0x11, 0x22, 0x33, 0x44
        .byte 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc
        .bss
        .zero 32
ASM
  as "--$2" "$1.s" -o "$1"
}

section_hex() { # FILE SECTION
  objcopy --dump-section "$2=section.bin" "$1" /dev/null
  od -An -tx1 -v section.bin | tr -d ' \n'
  rm -f section.bin
}

# The file offset and size of a section, from readelf.
section_range() { # FILE SECTION
  readelf -S -W "$1" | sed 's/^ *\[ *[0-9]*\] *//' |
    awk -v name="$2" '$1 == name { print $4, $5 }'
}

# Every byte that differs between OLD and NEW lies inside SECTION.
only_section_changed() { # OLD NEW SECTION
  read -r start size < <(section_range "$2" "$3")
  start=$((16#$start)) size=$((16#$size))
  [ "$(stat -c %s "$1")" = "$(stat -c %s "$2")" ] || fail "file size changed"
  while read -r at _; do
    ((at - 1 >= start && at - 1 < start + size)) || fail "byte $at outside $3 changed"
  done < <(cmp -l "$1" "$2" || true)
}

no_temporaries() {
  local left
  left=$(find . -name '.*.skarn-elf-*')
  [ -z "$left" ] || fail "temporary files left: $left"
}

# Runs the program and checks its status and its exact standard error.
expect() { # STATUS MESSAGE ARGS...
  local status=$1 message=$2 got=0
  shift 2
  "$cli" "$@" 2>stderr.txt >stdout.txt || got=$?
  [ "$got" = "$status" ] || fail "status $got, not $status, for: $* ($(cat stderr.txt))"
  [ "$(cat stderr.txt)" = "$message" ] || fail "stderr for: $*
  got:      $(cat stderr.txt)
  expected: $message"
}

# A refusal: exact message, status 1, the target byte-identical, nothing left behind.
refused() { # TARGET MESSAGE ARGS...
  local target=$1 message=$2
  shift 2
  [ -f "$target" ] && cp -p "$target" before.copy
  expect 1 "$message" "$@"
  if [ -e before.copy ]; then
    cmp -s before.copy "$target" || fail "$target changed"
    rm -f before.copy
  fi
  no_temporaries
}

# Copies the program into DIR, with each library it loads that nobody cannot
# read where it is: the checkout may sit in a folder only its owner can enter.
copy_program_for_nobody() { # DIR
  local lib
  cp "$cli" "$1/"
  while read -r lib; do
    setpriv --reuid=65534 --regid=65534 --clear-groups test -r "$lib" || cp "$lib" "$1/"
  done < <(ldd "$cli" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }')
}

case "$case_name" in
patch_elf64_section)
  make_object obj.o 64
  cp obj.o orig.o
  expect 0 "" apply --section .data obj.o 0 3 0xabcde
  [ "$(section_hex obj.o .data)" = "debcfaff112233445566778899aabbcc" ] || fail "bytes $(section_hex obj.o .data)"
  only_section_changed orig.o obj.o .data
  expect 0 "" read --section .data obj.o 0 3
  [ "$(cat stdout.txt)" = "0xabcde" ] || fail "read back $(cat stdout.txt)"
  no_temporaries
  ;;
patch_elf32_list_to_output)
  make_object obj.o 32
  cp obj.o orig.o
  chmod 0640 obj.o
  cat >list.json <<'JSON'
[
  {"offset": 4, "type": 4, "value": "0xdeadbeef"},
  {"offset": "8", "type": 6, "value": 331780},
  {"offset": 12, "type": 9, "value": "0x4c008"}
]
JSON
  expect 0 "" apply --section .data --base 0x4c000 -o out.o obj.o --list list.json
  cmp -s obj.o orig.o || fail "FILE changed under -o"
  [ "$(stat -c %a out.o)" = 640 ] || fail "out.o mode $(stat -c %a out.o)"
  [ "$(section_hex out.o .data)" = "0000f0ffefbeadde0114778802a0b0cc" ] || fail "bytes $(section_hex out.o .data)"
  only_section_changed orig.o out.o .data
  expect 0 "" read --section .data --base 0x4c000 out.o 12 9
  [ "$(cat stdout.txt)" = "0x4c008" ] || fail "read back $(cat stdout.txt)"
  no_temporaries
  ;;
raw_image_list_from_stdin)
  printf '\x00\x00\x00\x00\xff\xff\xff\xff' >image.bin
  chmod 0604 image.bin
  printf '[{"offset": 0, "type": 5, "value": "0x0102030405060708"}]' |
    "$cli" apply image.bin --list - || fail "apply from stdin"
  [ "$(od -An -tx1 -v image.bin | tr -d ' \n')" = "0807060504030201" ] || fail "bytes"
  [ "$(stat -c %a image.bin)" = 604 ] || fail "mode $(stat -c %a image.bin)"
  no_temporaries
  ;;
symlink_target_replaced)
  printf '\x00\x00' >real.bin
  ln -s real.bin link.bin
  expect 0 "" apply link.bin 0 2 0x1234
  [ -L link.bin ] || fail "link replaced by a file"
  [ "$(od -An -tx1 real.bin | tr -d ' \n')" = "3412" ] || fail "target not patched"
  no_temporaries
  ;;
missing_file)
  refused none.o "skarn-elf: none.o: cannot open: No such file or directory" apply none.o 0 1 1
  ;;
directory)
  mkdir sub
  refused sub "skarn-elf: sub: cannot read: Is a directory" apply sub 0 1 1
  ;;
truncated_elf)
  make_object obj.o 64
  head -c 300 obj.o >cut.o
  refused cut.o "skarn-elf: cut.o: section headers extend past the end of the file" \
    apply --section .data cut.o 0 1 1
  ;;
not_elf)
  printf 'just some text, no ELF here\n' >text.o
  refused text.o "skarn-elf: text.o: not an ELF file" apply --section .data text.o 0 1 1
  ;;
big_endian_elf)
  make_object obj.o 64
  printf '\x02' | dd of=obj.o bs=1 seek=5 conv=notrunc status=none
  refused obj.o "skarn-elf: obj.o: big-endian ELF files are not supported" \
    apply --section .data obj.o 0 1 1
  ;;
missing_section)
  make_object obj.o 64
  refused obj.o "skarn-elf: obj.o: no section named .rodata" apply --section .rodata obj.o 0 1 1
  ;;
nobits_section)
  make_object obj.o 32
  refused obj.o "skarn-elf: obj.o: section .bss has no contents in the file (NOBITS)" \
    apply --section .bss obj.o 0 1 1
  ;;
malformed_json)
  make_object obj.o 64
  printf '[\n  {"offset": 0, "type": 1, "value": 1},\n  {"offset": 1 "type": 1, "value": 1}\n]\n' >list.json
  refused obj.o "skarn-elf: list.json:3:16: malformed JSON: the JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc" \
    apply --section .data obj.o --list list.json
  printf '[\n  {"offset": 0, "type": 1, "value": 1},\n' >cut.json
  refused obj.o "skarn-elf: cut.json:3:1: unexpected end of the list" \
    apply --section .data obj.o --list cut.json
  ;;
bad_entry)
  make_object obj.o 64
  printf '[\n  {"offset": 0, "type": 1, "value": 1},\n  {"offset": 1, "type": 1}\n]\n' >missing.json
  refused obj.o 'skarn-elf: missing.json:3:3: entry 1: missing key "value"' \
    apply --section .data obj.o --list missing.json
  printf '[{"offset": 0, "type": 1, "value": 1, "size": 4}]' >extra.json
  refused obj.o 'skarn-elf: extra.json:1:2: entry 0: unknown key "size"' \
    apply --section .data obj.o --list extra.json
  printf '[{"offset": 0, "type": 1, "value": 1.5}]' >float.json
  refused obj.o 'skarn-elf: float.json:1:36: entry 0: "value" is not an unsigned 64-bit integer' \
    apply --section .data obj.o --list float.json
  ;;
several_refused_entries)
  make_object obj.o 64
  cat >list.json <<'JSON'
[
  {"offset": 0, "type": 1, "value": 1},
  {"offset": 0, "type": 9, "value": "0x10000"},
  {"offset": 4, "type": 2, "value": 65536},
  {"offset": 8, "type": 12, "value": 0},
  {"offset": 14, "type": 4, "value": 0}
]
JSON
  refused obj.o "skarn-elf: list.json: entry 1 (offset 0x0, type 9): unrepresentable relocation type 9 value 0x10000; type 9 accepts 0x4c000 to 0x8bffc in steps of 4 with --base 0x4c000
skarn-elf: list.json: entry 2 (offset 0x4, type 2): unrepresentable relocation type 2 value 0x10000; type 2 accepts 0x0 to 0xffff
skarn-elf: list.json: entry 3 (offset 0x8, type 12): unknown Vortan relocation 12; 'skarn-elf types' lists the known codes
skarn-elf: list.json: entry 4 (offset 0xe, type 4): relocation outside section; the 4-byte field at 0xe does not fit in the 0x10 bytes of the image" \
    apply --section .data --base 0x4c000 obj.o --list list.json
  ;;
offset_outside_section)
  make_object obj.o 64
  refused obj.o "skarn-elf: obj.o: .data offset 0x10, type 1: unrepresentable relocation type 1 value 0x1; the 1-byte field at 0x10 does not fit in the 0x10 bytes of the image" \
    apply --section .data obj.o 16 1 1
  refused obj.o "skarn-elf: obj.o: .data offset 0xd, type 4: relocation outside section; the 4-byte field at 0xd does not fit in the 0x10 bytes of the image" \
    read --section .data obj.o 13 4
  ;;
write_fails_half_way)
  head -c 200000 /dev/zero >image.bin
  cp image.bin before.bin
  code=0
  (ulimit -f 64 && exec "$cli" apply image.bin 0 4 0x12345678) 2>stderr.txt || code=$?
  [ "$code" = 1 ] || fail "status $code"
  [ "$(cat stderr.txt)" = "skarn-elf: image.bin: cannot write the new contents: File too large" ] ||
    fail "stderr $(cat stderr.txt)"
  cmp -s image.bin before.bin || fail "image changed"
  no_temporaries
  ;;
interrupted)
  # Signals at moments spread over reading, patching and writing leave the old
  # or the new file, and no temporary; the large image keeps the write long.
  python3 "$here/../bench/make-workload.py" image.bin list.json 20000 0x4000000
  cp image.bin old.bin
  "$cli" apply image.bin --list list.json -o new.bin --base 0x4c000
  for delay in 0 0.02 0.05 0.08 0.11 0.15 0.2 0.25 0.3 0.4 0.5 0.7; do
    cp old.bin image.bin
    "$cli" apply image.bin --list list.json --base 0x4c000 &
    pid=$!
    sleep "$delay"
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" || true
    cmp -s image.bin old.bin || cmp -s image.bin new.bin || fail "mixed file after $delay s"
    no_temporaries
  done
  rm -f image.bin old.bin new.bin list.json
  ;;
usage)
  make_object obj.o 64
  cp obj.o orig.o
  expect 2 "skarn-elf: OFFSET '0x' is not a number in decimal or 0x hex; see 'skarn-elf apply --help'" apply obj.o 0x 1 1
  expect 2 "skarn-elf: --base '0x100000000' is out of range: the highest accepted is 0xffffffff; see 'skarn-elf read --help'" read --base 0x100000000 obj.o 0 1
  expect 2 "skarn-elf: give either OFFSET TYPE VALUE or --list; see 'skarn-elf apply --help'" apply obj.o 0 1 1 --list x.json
  expect 2 "skarn-elf: apply needs OFFSET TYPE VALUE or --list LIST; see 'skarn-elf apply --help'" apply obj.o 0 1
  expect 2 "skarn-elf: unexpected argument 'extra'; see 'skarn-elf read --help'" read obj.o 0 1 extra
  expect 2 "skarn-elf: apply needs FILE; see 'skarn-elf apply --help'" apply
  expect 2 "skarn-elf: --section needs NAME; see 'skarn-elf read --help'" read obj.o 0 1 --section
  cmp -s obj.o orig.o || fail "usage error changed the file"
  expect 0 "" --help
  grep -q '^Usage: skarn-elf' stdout.txt || fail "--help: $(cat stdout.txt)"
  expect 0 "" apply --help
  grep -q 'OUT' stdout.txt || fail "apply --help: $(cat stdout.txt)"
  expect 0 "" --version
  grep -qx 'skarn-elf [0-9]*\.[0-9]*\.[0-9]*' stdout.txt || fail "--version: $(cat stdout.txt)"
  ;;
empty_and_special_files)
  : >empty.bin
  refused empty.bin "skarn-elf: empty.bin: offset 0x0, type 1: unrepresentable relocation type 1 value 0x1; the 1-byte field at 0x0 does not fit in the 0x0 bytes of the image" \
    apply empty.bin 0 1 1
  refused empty.bin "skarn-elf: empty.bin: not an ELF file" apply --section .data empty.bin 0 1 1
  printf '[]' >none.json
  expect 0 "" apply empty.bin --list none.json
  [ -f empty.bin ] && [ ! -s empty.bin ] || fail "empty.bin is not an empty file"
  expect 1 "skarn-elf: /dev/null: offset 0x0, type 1: relocation outside section; the 1-byte field at 0x0 does not fit in the 0x0 bytes of the image" \
    read /dev/null 0 1
  expect 0 "" apply -o out.bin /dev/null --list none.json
  [ -f out.bin ] && [ ! -s out.bin ] || fail "out.bin from /dev/null"
  expect 1 "skarn-elf: /dev/null: not a regular file, so it cannot be replaced" apply /dev/null 0 1 1
  # Refused before a byte is read, so /dev/zero costs nothing here ...
  expect 1 "skarn-elf: /dev/zero: not a regular file, so it cannot be replaced" apply /dev/zero 0 1 1
  # ... and reading it stops at the bound.
  expect 1 "skarn-elf: /dev/zero: cannot read: more than 256 MiB of a file without a fixed size" \
    read /dev/zero 0 1
  # A FIFO without a writer neither blocks the open nor the replacement.
  mkfifo pipe
  code=0
  timeout 20 "$cli" read pipe 0 1 2>stderr.txt || code=$?
  [ "$code" = 1 ] || fail "read from a FIFO: status $code"
  code=0
  timeout 20 "$cli" apply pipe 0 1 1 2>stderr.txt || code=$?
  [ "$code" = 1 ] || fail "apply to a FIFO: status $code"
  [ "$(cat stderr.txt)" = "skarn-elf: pipe: not a regular file, so it cannot be replaced" ] ||
    fail "FIFO: $(cat stderr.txt)"
  no_temporaries
  ;;
empty_option_values)
  make_object obj.o 64
  cp obj.o orig.o
  while IFS='|' read -r command message; do
    read -ra words <<<"$command"
    for i in "${!words[@]}"; do [ "${words[$i]}" = "''" ] && words[$i]=""; done
    expect 2 "skarn-elf: empty value for $message" "${words[@]}"
    cmp -s obj.o orig.o || fail "obj.o changed by: $command"
    no_temporaries
  done <<'CASES'
apply --section '' obj.o 0 1 1|--section; see 'skarn-elf apply --help'
apply -o '' obj.o 0 1 1|-o,--output; see 'skarn-elf apply --help'
apply --output '' obj.o 0 1 1|-o,--output; see 'skarn-elf apply --help'
apply --list '' obj.o|--list; see 'skarn-elf apply --help'
apply --base '' obj.o 0 1 1|--base; see 'skarn-elf apply --help'
apply '' 0 1 1|FILE; see 'skarn-elf apply --help'
apply obj.o 0 1 ''|VALUE; see 'skarn-elf apply --help'
read --section '' obj.o 0 1|--section; see 'skarn-elf read --help'
read obj.o '' 1|OFFSET; see 'skarn-elf read --help'
types --base ''|--base; see 'skarn-elf types --help'
CASES
  ;;
long_names)
  # Names a few bytes under the limit; the temporary file's name must fit too.
  max=$(getconf NAME_MAX .)
  long=$(printf 'f%.0s' $(seq $((max - 3))))
  out=$(printf 'o%.0s' $(seq "$max"))
  printf '\x00\x00' >"$long"
  expect 0 "" apply "$long" 0 2 0x1234
  [ "$(od -An -tx1 "$long" | tr -d ' \n')" = "3412" ] || fail "long FILE not patched"
  expect 0 "" apply -o "$out" "$long" 0 2 0x5678
  [ "$(od -An -tx1 "$out" | tr -d ' \n')" = "7856" ] || fail "long OUT not written"
  no_temporaries
  ;;
dangling_output_link)
  printf '\x00\x00' >image.bin
  mkdir sub
  ln -s sub/made.bin out.bin
  expect 0 "" apply -o out.bin image.bin 0 2 0x1234
  [ -L out.bin ] || fail "the link was replaced by a file"
  [ "$(od -An -tx1 sub/made.bin | tr -d ' \n')" = "3412" ] || fail "link target not created"
  ln -s loop.bin loop2.bin
  ln -s loop2.bin loop.bin
  expect 1 "skarn-elf: loop.bin: cannot follow the symbolic link: Too many levels of symbolic links" \
    apply -o loop.bin image.bin 0 2 0x1234
  [ -L loop.bin ] || fail "the looping link was replaced"
  no_temporaries
  ;;
one_line_messages)
  make_object obj.o 64
  name=$'bad\nname\e[31m.o'
  cp obj.o "$name"
  refused "$name" 'skarn-elf: bad\nname\x1b[31m.o: no section named .text\r\x7f\xc2\x9b\xff' \
    apply --section $'.text\r\x7f\xc2\x9b\xff' "$name" 0 1 1
  printf '[{"offset": 0, "type": 1, "value": 1, "s\\u001b[2J\\n": 4}]' >keys.json
  refused obj.o 'skarn-elf: keys.json:1:2: entry 0: unknown key "s\x1b[2J\n"' \
    apply --section .data obj.o --list keys.json
  # UTF-8 text passes as it is.
  refused obj.o 'skarn-elf: obj.o: no section named .données' apply --section .données obj.o 0 1 1
  ;;
lost_output)
  make_object obj.o 64
  for command in "read --section .data obj.o 0 1" "types" "--help" "--version"; do
    code=0
    # shellcheck disable=SC2086
    "$cli" $command >/dev/full 2>stderr.txt || code=$?
    [ "$code" = 1 ] || fail "$command >/dev/full: status $code"
    [ "$(cat stderr.txt)" = "skarn-elf: cannot write to standard output: No space left on device" ] ||
      fail "$command >/dev/full: $(cat stderr.txt)"
  done
  ;;
mode_bits)
  printf '\x00\x00' >image.bin
  chmod 7755 image.bin
  expect 0 "" apply image.bin 0 2 0x1234
  [ "$(stat -c %a image.bin)" = 7755 ] || fail "mode $(stat -c %a image.bin), not 7755"
  if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    # As nobody the owner cannot be kept, and setuid and setgid go with it.
    # /tmp, not the scratch folder: nobody must reach the program and the file.
    away=$(mktemp -d /tmp/skarn-elf-mode-bits.XXXXXX)
    trap 'rm -rf "$away"' EXIT
    chmod 0777 "$away"
    copy_program_for_nobody "$away"
    cp -p image.bin "$away/image.bin"
    code=0
    (cd "$away" && setpriv --reuid=65534 --regid=65534 --clear-groups \
      env LD_LIBRARY_PATH="$away" "./$(basename "$cli")" apply image.bin 0 2 0x5678) || code=$?
    [ "$code" = 0 ] || fail "as nobody: status $code"
    [ "$(stat -c %a "$away/image.bin")" = 1755 ] ||
      fail "as nobody: mode $(stat -c %a "$away/image.bin"), not 1755"
    [ "$(stat -c %u "$away/image.bin")" = 65534 ] || fail "as nobody: owner $(stat -c %u "$away/image.bin")"
    [ "$(od -An -tx1 "$away/image.bin" | tr -d ' \n')" = "7856" ] || fail "as nobody: not patched"
    (cd "$away" && no_temporaries)
  fi
  no_temporaries
  ;;
types)
  expect 0 "" types --base 0x4c000
  [ "$(wc -l <stdout.txt)" = 15 ] || fail "$(cat stdout.txt)"
  grep -qx '9 *4 *0xf0fff *yes *0x4c000 *0x8bffc *4' stdout.txt || fail "$(cat stdout.txt)"
  ;;
*)
  fail "no such case"
  ;;
esac
echo "ok: $case_name"
