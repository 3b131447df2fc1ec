#!/usr/bin/env bash
# Installs the Claude Code CLI that claude_code.test.mjs drives (its native
# binary for this platform comes as an optional package, about 300 MB).
exec "$(dirname "$0")/../npm_install.sh" "$(dirname "$0")" "the Claude Code host test"
