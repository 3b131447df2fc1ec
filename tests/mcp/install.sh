#!/usr/bin/env bash
# Installs the MCP SDK client that mox_mcp.test.mjs drives `mox mcp` with.
exec "$(dirname "$0")/../npm_install.sh" "$(dirname "$0")" "the MCP client test"
