#!/usr/bin/env bash
# Times whole mox processes against the bare programs of bench/, side by side
# in one run, and prints each goal's ratio with the two medians (wall time;
# CPU time beside it, which a loaded machine disturbs less).
# Usage: bench/compare.sh [RUNS]   (default 30; the list rows run fewer)
# Builds the release preset's mox and the bench programs into build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-30}
build=build/release

scripts/setup
cmake --preset release -DMOX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target mox empty bare_send bare_deliver bare_list bare_recv make_state stopwatch >/dev/null
mox=$PWD/$build/src/cli/mox
bench=$PWD/$build/bench

home=$(mktemp -d)
listener=""
cleanup() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null && wait "$listener" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
export JARN_HOME=$home/main
moxery=$JARN_HOME/moxery
mkdir -p "$moxery"

# row NAME GOAL RUNS PREPARE_MOX MOX_COMMAND PREPARE_BARE BARE_COMMAND
row() {
  local name=$1 goal=$2 n=$3
  read -r mox_wall mox_cpu bare_wall bare_cpu < <("$bench/stopwatch" "$n" "$4" "$5" "$6" "$7")
  awk -v name="$name" -v goal="$goal" -v mw="$mox_wall" -v mc="$mox_cpu" -v bw="$bare_wall" -v bc="$bare_cpu" 'BEGIN {
    ratio = mw / bw
    printf "| %s | %.2f ms | %.2f ms | %.2f | <= %s | %s | %.2f / %.2f ms |\n",
           name, mw, bw, ratio, goal, ratio <= goal ? "met" : "missed", mc, bc }'
}

echo "| what | mox (median) | floor (median) | ratio | goal | | CPU mox / floor |"
echo "|---|---|---|---|---|---|---|"

# mox send to an offline perch, against bare_send into a spool of its own
# that holds the same history. The largest stays below the cap of 10,000
# pending messages, with room for the runs' own sends.
for history in 0 1000 9000; do
  mkdir -p "$moxery/m$history" "$moxery/b$history"
  "$bench/make_state" spool "$moxery/m$history/spool.db" "$history"
  cp "$moxery/m$history/spool.db" "$moxery/b$history/spool.db"
  row "send, offline perch, $history messages in the spool" 1.2 "$runs" \
    "" "$mox send m$history hello --from alice" "" "$bench/bare_send $moxery/b$history/spool.db alice hello"
done

# A sender with a perch of its own also keeps a record of what it sent (its
# sent.db), so that `mox sent` can tell what became of each message: the
# floor writes the same record.
mkdir -p "$moxery/carol" "$moxery/mrec" "$moxery/brec"
row "send, offline perch, sender's record kept" 1.2 "$runs" \
  "" "$mox send mrec hello --from carol" "" "$bench/bare_send $moxery/brec/spool.db carol hello $home/bare-sent.db"

# The same after a history that mox itself wrote, one process per message:
# what is left of its write-ahead log must not grow with it.
mkdir -p "$moxery/hist" "$moxery/bhist"
for i in $(seq 1000); do "$mox" send hist "history $i" --from alice >/dev/null; done
row "send, offline perch, after 1000 sends by mox" 1.2 "$runs" \
  "" "$mox send hist hello --from alice" "" "$bench/bare_send $moxery/bhist/spool.db alice hello"
echo "|   log left after 1000+$((runs + 1)) sends: $(stat -c %s "$moxery/hist/spool.db-wal" 2>/dev/null || echo 0) bytes | | | | | | |"

# mox send to a listening perch (mox listen), against bare_deliver, which
# also waits for the listener to close the connection.
"$mox" listen lis >"$home/heard" &
listener=$!
for _ in $(seq 100); do grep -q "listening as" "$home/heard" 2>/dev/null && break; sleep 0.05; done
address=$(sed -n 's/^listening as lis on \([^ ]*\) .*/\1/p' "$home/heard")
row "send, listening perch" 1.2 "$runs" \
  "" "$mox send lis hello --from alice" "" "$bench/bare_deliver $address alice hello"

row "mox --version" 1.5 "$runs" "" "$mox --version" "" "$bench/empty"

# mox recv of 1,000 pending messages, each from a fresh copy of one spool:
# for mox, one that mox sends filled; for the floor, one of as many messages
# that make_state wrote (the same layout, each message with its id).
mkdir -p "$moxery/r" "$moxery/rfill" "$home/bare-r"
for i in $(seq 1000); do "$mox" send rfill "message number $i of the history" --from alice >/dev/null; done
cp "$moxery/rfill/spool.db" "$home/recv-template-mox.db"
[ ! -e "$moxery/rfill/spool.db-wal" ] || cp "$moxery/rfill/spool.db-wal" "$home/recv-template-mox.db-wal"
"$bench/make_state" spool "$home/recv-template.db" 1000
reset() { echo "cp $1 $2/spool.db && rm -f $2/spool.db-wal $2/spool.db-shm && { [ ! -e $1-wal ] || cp $1-wal $2/spool.db-wal; }"; }
row "recv, 1000 pending" 1.2 "$runs" \
  "$(reset "$home/recv-template-mox.db" "$moxery/r")" "$mox recv r" \
  "$(reset "$home/recv-template.db" "$home/bare-r")" "$bench/bare_recv $home/bare-r/spool.db"

# mox list over homes of 1,000 and 10,000 offline perches, one pending
# message each, against bare_list's loop.
for perches in 1000 10000; do
  export JARN_HOME=$home/list$perches
  mkdir -p "$JARN_HOME"
  "$bench/make_state" perches "$JARN_HOME/moxery" "$perches"
  n=$(( perches > 1000 ? 3 : 10 ))
  row "list, $perches perches" 1.1 "$n" "" "$mox list" "" "$bench/bare_list $JARN_HOME/moxery"
done
