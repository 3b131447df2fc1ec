#!/usr/bin/env bash
# Installs the npm packages of folder DIR exactly as its package-lock.json
# pins them, into DIR/node_modules. Quick when that lock is installed
# already. Without npm, or where its registry cannot be reached, there is
# nothing to do: the test that needs them (WHAT) then reports itself skipped.
#   tests/npm_install.sh DIR WHAT
set -euo pipefail
dir=$1 what=$2
cd "$dir"

if ! command -v npm >/dev/null 2>&1; then
  echo "$dir: npm not found; $what will be skipped" >&2
  exit 0
fi

stamp=node_modules/.mox-installed-lock
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
if ! npm ping --loglevel=error >/dev/null 2>&1; then
  echo "$dir: the npm registry cannot be reached; $what will be skipped" >&2
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
