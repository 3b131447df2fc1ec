#!/usr/bin/env bash
# fish completion of mox: the script parses, and `complete -C` offers the
# commands, a command's options and the perch ids of a home with perches,
# never running a perch's name; nothing is offered where there is no home.
# Usage: completion_fish_test.sh MOX SOURCE_DIR
# Exit status 77 (skipped, with the reason) when fish is not installed.
set -euo pipefail

mox=$1
source_dir=$2
script=$source_dir/dist/completion/mox.fish
command -v fish >/dev/null || { echo "skipped: fish is not installed (scripts/setup installs it)"; exit 77; }
fish -n "$script"

work=$(mktemp -d "${TMPDIR:-/tmp}/mox-completion.XXXXXX")
source "$source_dir/tests/packaging/perches.sh"
trap 'stop_listeners; rm -rf "$work"' EXIT
cd "$work"
PATH=$(dirname "$mox"):$PATH
export PATH
# fish's own configuration and history stay in the temporary directory.
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Prints the candidates (without their descriptions) that fish offers for
# the command line given, sorted, on one line.
offered() {
  fish -c 'source $argv[1]; complete -C $argv[2]' "$script" "$1" | cut -f1 | LC_ALL=C sort | xargs -r -d '\n' echo
}
expect() {
  local got
  got=$(offered "mox $1")
  [ "$got" = "$2" ] || fail "mox $1<Tab>: expected '$2', got '$got'"
}

expect_nothing_without_home
make_perches hostile

cases=(
  "l|leave list listen"
  "send al|albert alice"
  "send alice |"
  "send --from al|albert alice"
  "recv --peek al|albert alice"
  "stop alb|albert"
  "mcp --id ali|alice"
  "send |\$(touch hostile) albert alice"
  "list --|--help --json --live --machines --online --psyches"
  "doctor --|--fix --help --json"
  "relay --|--help --once --roster-ttl"
)
for case in "${cases[@]}"; do
  expect "${case%%|*}" "${case#*|}"
done
[ ! -e hostile ] || fail "a perch name was run as a command"

[ "$failures" -eq 0 ] || { echo "$failures failed" >&2; exit 1; }
echo "ok: fish completion"
