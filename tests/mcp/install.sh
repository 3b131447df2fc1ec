#!/usr/bin/env bash
# Installs the MCP SDK client that mox_mcp.test.mjs drives `mox mcp` with,
# exactly as package-lock.json pins it, into node_modules here. Quick when
# that lock is installed already. Without npm there is nothing to do: the
# test then reports itself skipped.
set -euo pipefail
cd "$(dirname "$0")"

if ! command -v npm >/dev/null 2>&1; then
  echo "tests/mcp: npm not found; the MCP client test will be skipped" >&2
  exit 0
fi

stamp=node_modules/.mox-installed-lock
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
