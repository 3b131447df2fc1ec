#!/usr/bin/env bash
# Times whole processes with hyperfine: `mox send` to an offline perch against
# the sqlite3 shell inserting the same row into the same spool, and `mox list`
# over 1000 perches. Usage: bench/compare.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
scripts/setup hyperfine sqlite3
mox="$build/src/cli/mox"
[ -x "$mox" ] || { echo "compare: build mox first ($mox missing)" >&2; exit 2; }

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export JARN_HOME="$home"
mkdir -p "$home/moxery/bob"
"$mox" send bob warm-up >/dev/null   # creates the spool
spool="$home/moxery/bob/spool.db"
insert="PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES ('alice', 'hello', strftime('%s','now'), 0, 0);"

hyperfine -N --warmup 20 --runs 300 \
  -n "mox send" "$mox send bob hello --from alice" \
  -n "sqlite3 insert" "sqlite3 $spool \"$insert\""

record='{"mox_id":"m","started":"s","mode":"d","pid":1,"session_id":"x","state":"listener"}'
for i in $(seq 1 1000); do
  mkdir -p "$home/moxery/p$i"
  printf '%s' "$record" > "$home/moxery/p$i/info.json"
  touch "$home/moxery/p$i/ready"
done
"$mox" list >/dev/null   # creates the spools
hyperfine -N --warmup 3 --runs 20 -n "mox list (1000 perches)" "$mox list --json"
