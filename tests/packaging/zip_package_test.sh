#!/usr/bin/env bash
# The Windows zip: made by cpack from the cross build tree, it holds mox.exe
# and the README in one folder named after the package.
# Usage: zip_package_test.sh BUILD_DIR
# Exit status 77 (skipped, with the reason) when a tool is missing.
set -euo pipefail

build=$1
for tool in cpack unzip; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/mox-zip-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G ZIP failed"; }
shopt -s nullglob
zips=("$work"/out/*.zip)
[ ${#zips[@]} -eq 1 ] || fail "expected one .zip, found: ${zips[*]}"
zip=${zips[0]}
unzip -l "$zip"
folder=$(basename "$zip" .zip)
[[ $folder == mox-*-windows-x86_64 ]] || fail "unexpected name $folder.zip"
unzip -q "$zip" -d "$work/unpacked"
for file in mox.exe README.md; do
  [ -f "$work/unpacked/$folder/$file" ] || fail "the zip has no $folder/$file"
done
head -c 2 "$work/unpacked/$folder/mox.exe" | grep -q MZ || fail "mox.exe is not a Windows program"
echo "ok: $(basename "$zip")"
