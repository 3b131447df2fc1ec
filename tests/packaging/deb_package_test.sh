#!/usr/bin/env bash
# The Debian package as a user gets it: made by cpack from this build tree,
# unpacked with dpkg-deb into a temporary root, whose mox must run the
# end-to-end demonstration; its control fields must be filled, and lintian
# must find no error (its warnings are printed).
# Usage: deb_package_test.sh BUILD_DIR SOURCE_DIR HAS_NATS_HELPER (1 when built)
# Exit status 77 (skipped, with the reason) when a tool is missing.
set -euo pipefail

build=$1
source=$2
has_helper=$3
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps lintian gzip readelf; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (scripts/setup installs it)"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/mox-deb-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
export JARN_HOME=$work/home
fail() { echo "FAIL: $*" >&2; exit 1; }

# The package, from the installed files of this build tree.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
shopt -s nullglob
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
dpkg-deb -I "$deb"

# Its control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = mox ] || fail "Package is '$(field Package)'"
version=$(field Version)
arch=$(field Architecture)
[ "$arch" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$arch'"
[ "$(basename "$deb")" = "mox_${version}_${arch}.deb" ] || fail "file name $(basename "$deb")"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer is '$(field Maintainer)'"
[ -n "$(field Description)" ] || fail "no Description"

dpkg-deb -x "$deb" "$work/root"
mox=$work/root/usr/bin/mox

# Depends names the shared libraries the programs need, and is absent when
# every one is linked statically. The NATS helper links the NATS client.
programs=("$mox")
if [ "$has_helper" = 1 ]; then
  helper=$work/root/usr/libexec/mox/mox-nats
  [ -x "$helper" ] || fail "the package has no usr/libexec/mox/mox-nats"
  programs+=("$helper")
  [[ $(field Depends) == *libnats* ]] || fail "a NATS helper, but Depends is '$(field Depends)'"
fi
if readelf -d "${programs[@]}" | grep -q NEEDED; then
  [[ $(field Depends) == *libc6* ]] || fail "a dynamic program, but Depends is '$(field Depends)'"
else
  [ -z "$(field Depends)" ] || fail "static programs, but Depends is '$(field Depends)'"
fi

# What it installs, where Debian looks for it.
for file in usr/share/man/man1/mox.1.gz usr/share/bash-completion/completions/mox \
            usr/share/zsh/vendor-completions/_mox usr/share/fish/vendor_completions.d/mox.fish \
            usr/share/doc/mox/copyright usr/share/doc/mox/changelog.gz; do
  [ -f "$work/root/$file" ] || fail "the package has no $file"
done

# The unpacked program runs, and holds a conversation.
[ "$("$mox" --version)" = "mox $version" ] || fail "mox --version says '$("$mox" --version)'"
"$source/scripts/demo" "$mox" >"$work/demo.log" 2>&1 || { cat "$work/demo.log"; fail "the demonstration failed"; }
for text in "sent to alice, id " "queued for bob (offline), id " "]: hello bob, this waits in your spool" \
            "]: hello alice, this goes over TCP" "stopped 2 perches"; do
  grep -qF -- "$text" "$work/demo.log" || { cat "$work/demo.log"; fail "the demonstration did not show '$text'"; }
done

# The unpacked mox finds its helper: against a server that is not there, it
# is the connection that fails.
if [ "$has_helper" = 1 ]; then
  relay=$(MOX_NATS_URL=nats://127.0.0.1:9 "$mox" relay --once 2>&1) && fail "a relay without a server succeeded"
  [[ $relay == *"cannot connect to NATS"* ]] || fail "the unpacked mox did not reach NATS through its helper: $relay"
fi

# lintian: errors fail the test; warnings are shown.
lintian --fail-on error --info "$deb" >"$work/lintian.log" 2>&1 || status=$?
grep -v '^N:' "$work/lintian.log" || true
[ "${status:-0}" -eq 0 ] || fail "lintian found errors"
echo "ok: $(basename "$deb")"
