#!/usr/bin/env bash
# The built manual page, as `man -l` shows it, has every command that
# `mox --help` lists and every exit status.
# Usage: man_page_test.sh MAN_PAGE MOX
# Exit status 77 (skipped, with the reason) when man is missing.
set -euo pipefail

page=$1
mox=$2
command -v man >/dev/null || { echo "skipped: man is not installed"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

shown=$(MANWIDTH=200 man -l "$page" 2>&1) || fail "man -l failed: $shown"
section() {  # the lines of one top-level section
  awk -v name="$1" '/^[A-Z]/ { inside = ($0 == name) } inside' <<<"$shown"
}

commands=$(section COMMANDS)
listed=$("$mox" --help | awk '/^Subcommands:/ { on = 1; next } /^$/ { on = 0 } on { print $1 }')
[ -n "$listed" ] || fail "mox --help lists no commands"
for command in $listed; do
  grep -qE "^ +mox $command( |$)" <<<"$commands" || fail "COMMANDS has no 'mox $command'"
done
grep -qF -- "--from" <<<"$commands" || fail "COMMANDS does not show the commands' options"

statuses=$(section "EXIT STATUS")
for status in 0 1 2; do
  grep -qE "^ +$status +[a-z]" <<<"$statuses" || fail "EXIT STATUS has no status $status"
done
echo "ok: $(wc -l <<<"$shown") lines, commands: $(tr '\n' ' ' <<<"$listed")"
