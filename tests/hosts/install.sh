#!/usr/bin/env bash
# Installs the Claude Code CLI that claude_code.test.mjs drives, exactly as
# package-lock.json pins it, into node_modules here (its native binary for
# this platform comes as an optional package, about 300 MB). Quick when that
# lock is installed already. Without npm, or where its registry cannot be
# reached, there is nothing to do: the host test then reports itself skipped.
set -euo pipefail
cd "$(dirname "$0")"

if ! command -v npm >/dev/null 2>&1; then
  echo "tests/hosts: npm not found; the Claude Code host test will be skipped" >&2
  exit 0
fi

stamp=node_modules/.mox-installed-lock
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
if ! npm ping --loglevel=error >/dev/null 2>&1; then
  echo "tests/hosts: the npm registry cannot be reached; the Claude Code host test will be skipped" >&2
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
