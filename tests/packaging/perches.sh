# Shared by the completion tests: a temporary home with perches made by mox
# itself, and a way to end what was started. Source it after setting `mox`
# (the program) and `work` (a temporary directory that the caller removes).
# shellcheck shell=bash disable=SC2154

export JARN_HOME=$work/home
unset MOX LIVE
listeners=()

stop_listeners() {
  local pid
  for pid in "${listeners[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  listeners=()
}

# Starts `mox listen ID` in the background and waits (10 s at most) until it
# listens: the perch is then online, with its record.
start_listener() {
  local id=$1 out=$work/listen.$((${#listeners[@]} + 1)).out
  "$mox" listen "$id" >"$out" 2>&1 &
  listeners+=($!)
  for _ in $(seq 100); do
    grep -qF "listening as" "$out" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$out" >&2
  echo "FAIL: mox listen $id did not start" >&2
  exit 1
}

# An offline perch made by hand, as one from before mox refused such names.
make_old_perch() {
  local dir=$JARN_HOME/moxery/$1
  mkdir -p "$dir"
  printf '{"mox_id":"old","started":"s","mode":"join","pid":1,"session_id":"x","state":"capsule"}' >"$dir/info.json"
}

# The perches the completion tests offer: alice online (listening), albert
# offline (stopped) and, given "hostile", an old one whose name is a command
# substitution, which must never run.
make_perches() {
  start_listener albert
  if [ "${1-}" = hostile ]; then make_old_perch '$(touch hostile)'; fi
  stop_listeners
  start_listener alice
}

# With no home yet, completing a perch id offers nothing and creates
# nothing. `expect` and `fail` are the calling test's own.
expect_nothing_without_home() {
  export JARN_HOME=$work/no-home
  expect "send " ""
  [ ! -e "$JARN_HOME" ] || fail "completion created the home $JARN_HOME"
  export JARN_HOME=$work/home
}
