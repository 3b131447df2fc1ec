#!/usr/bin/env bash
# `cmake --install` into a fresh prefix puts exactly mox, its NATS helper
# (in a build that has one), its manual page, its completion and its README
# where the prefix's conventions expect them; no test program or benchmark
# comes along. The installed mox finds its helper.
# Usage: install_test.sh BUILD_DIR HAS_MAN_PAGE HAS_NATS_HELPER
#   (each 1 when the build made it)
set -euo pipefail

build=$1
has_man_page=$2
has_helper=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/mox-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" ||
  { cat "$work/install.log"; echo "FAIL: cmake --install failed" >&2; exit 1; }
installed=$(cd "$work/prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
expected=$({ cat <<'LIST'
bin/mox
share/bash-completion/completions/mox
share/doc/mox/README.md
share/fish/vendor_completions.d/mox.fish
share/zsh/site-functions/_mox
LIST
[ "$has_man_page" != 1 ] || echo share/man/man1/mox.1
[ "$has_helper" != 1 ] || echo libexec/mox/mox-nats
} | LC_ALL=C sort)
if [ "$installed" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$installed") >&2 || true
  echo "FAIL: the installed files differ from those expected (< expected, > installed)" >&2
  exit 1
fi
"$work/prefix/bin/mox" --version
if [ "$has_helper" = 1 ]; then
  # A server that is not there: the helper is found, and it is the
  # connection that fails.
  relay=$(JARN_HOME=$work/home MOX_NATS_URL=nats://127.0.0.1:9 "$work/prefix/bin/mox" relay --once 2>&1) && exit 1
  if [[ $relay == *"built without NATS"* || $relay != *"cannot connect to NATS"* ]]; then
    echo "FAIL: the installed mox did not reach NATS through its helper: $relay" >&2
    exit 1
  fi
fi
echo "ok: $(wc -l <<<"$installed") files"
