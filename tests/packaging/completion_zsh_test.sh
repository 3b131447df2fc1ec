#!/usr/bin/env bash
# zsh completion of mox: the script parses, and in an interactive zsh (run on
# a pseudo-terminal) Tab completes a command, an option and a partial perch id
# of a home with perches.
# Usage: completion_zsh_test.sh MOX SOURCE_DIR
# Exit status 77 (skipped, with the reason) when zsh is not installed.
set -euo pipefail

mox=$1
source_dir=$2
completion_dir=$source_dir/dist/completion
command -v zsh >/dev/null || { echo "skipped: zsh is not installed (scripts/setup installs it)"; exit 77; }
zsh -n "$completion_dir/_mox"

work=$(mktemp -d "${TMPDIR:-/tmp}/mox-completion.XXXXXX")
source "$source_dir/tests/packaging/perches.sh"
trap 'stop_listeners; rm -rf "$work"' EXIT
cd "$work"
PATH=$(dirname "$mox"):$PATH
export PATH HOME=$work

make_perches

# Each case: what is typed before Tab | the line after Tab. The typed line is
# then turned into `print -r -- LINE >result.N` and run, so the completed
# line lands in a file.
cases=(
  "mox rec|mox recv"
  "mox list --ps|mox list --psyches"
  "mox send ali|mox send alice"
  "mox send --from alb|mox send --from albert"
  "mox stop alb|mox stop albert"
  "mox rel|mox relay"
)
typed=()
for case in "${cases[@]}"; do typed+=("${case%%|*}"); done

zsh -f -s "$completion_dir" "${typed[@]}" <<'ZSH'
zmodload zsh/zpty
fpath_dir=$1; shift
zpty shell zsh -f -i
zpty -w shell "PS1='> '; bindkey -e; fpath=(${(q)fpath_dir} \$fpath); autoload -Uz compinit; compinit -u -D"
n=0
for line in "$@"; do
  (( n++ ))
  zpty -w -n shell "$line"$'\t'
  sleep 0.5  # Tab is read as a key of its own, not pasted with what follows
  zpty -w -n shell $'\C-aprint -r -- \C-e>result.'$n$'\n'
  for i in {1..100}; do [[ -e result.$n ]] && break; sleep 0.1; done
done
zpty -d shell
ZSH

failures=0
n=0
for case in "${cases[@]}"; do
  n=$((n + 1))
  expected=${case#*|}
  got=$(cat "result.$n" 2>/dev/null || echo "(no result)")
  [ "$got" = "$expected" ] || { echo "FAIL: $case: got '$got'" >&2; failures=$((failures + 1)); }
done
[ "$failures" -eq 0 ] || { echo "$failures failed" >&2; exit 1; }
echo "ok: zsh completion"
