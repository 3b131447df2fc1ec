#!/usr/bin/env bash
# bash completion of mox: it registers itself, completes commands and each
# command's options (the same as the command's --help shows), completes a
# partial perch id from `mox list --json` in a home with perches, inserts a
# hostile perch name quoted and never runs it, and stays silent without
# creating a home where there is none.
# Usage: completion_bash_test.sh MOX SOURCE_DIR
set -euo pipefail

mox=$1
source_dir=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/mox-completion.XXXXXX")
source "$source_dir/tests/packaging/perches.sh"
trap 'stop_listeners; rm -rf "$work"' EXIT
cd "$work"
PATH=$(dirname "$mox"):$PATH
export PATH
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

source "$source_dir/dist/completion/mox.bash"
[ "$(complete -p mox)" = "complete -F _mox mox" ] || fail "complete -p mox says '$(complete -p mox)'"

# Prints what Tab offers after the words given (the last one is being typed),
# sorted, on one line.
offered() {
  COMP_WORDS=(mox "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _mox
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | xargs -r -d '\n' echo
}
expect() {  # expect "WORDS..." "OFFERED"
  local got
  read -ra words <<<"$1"
  [[ $1 == *" " || -z $1 ]] && words+=("")  # a new word, not yet begun
  got=$(offered "${words[@]}")
  [ "$got" = "$2" ] || fail "mox $1<Tab>: expected '$2', got '$got'"
}

expect_nothing_without_home
make_perches hostile

cases=(
  "|doctor hook install join leave list listen mcp recv relay send sent stop thread uninstall whoami"
  "l|leave list listen"
  "--|--help --version"
  "send al|albert alice"
  "send ali|alice"
  "send alice |"
  "send alice hi al|"
  "send --from al|albert alice"
  "send --from bob al|albert alice"
  "recv --peek al|albert alice"
  "stop alb|albert"
  "listen al|albert alice"
  "mcp --id ali|alice"
  "relay --|--help --once --roster-ttl"
  "send \$|\\\$\\(touch\\ hostile\\)"
  "list al|"
)
for case in "${cases[@]}"; do
  expect "${case%%|*}" "${case#*|}"
done
[ ! -e hostile ] || fail "a perch name was run as a command"

# Each command's options are those its --help shows.
commands=$("$mox" --help | awk '/^Subcommands:/ { on = 1; next } /^$/ { on = 0 } on { print $1 }')
for command in $commands; do
  documented=$("$mox" "$command" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u | xargs echo)
  expect "$command --" "$documented"
done

[ "$failures" -eq 0 ] || { echo "$failures failed" >&2; exit 1; }
echo "ok: bash completion"
