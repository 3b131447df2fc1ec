#!/usr/bin/env bash
# `cmake --install` into a fresh prefix puts exactly mox, its manual page, its
# completion and its README where the prefix's conventions expect them; no
# test program or benchmark comes along.
# Usage: install_test.sh BUILD_DIR HAS_MAN_PAGE (1 when the build made the page)
set -euo pipefail

build=$1
has_man_page=$2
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
} | LC_ALL=C sort)
if [ "$installed" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$installed") >&2 || true
  echo "FAIL: the installed files differ from those expected (< expected, > installed)" >&2
  exit 1
fi
"$work/prefix/bin/mox" --version
echo "ok: $(wc -l <<<"$installed") files"
