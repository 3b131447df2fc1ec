#!/usr/bin/env bash
# Installs the agent host CLIs that the host tests drive, as package.json pins
# them: Claude Code, Codex and the Gemini CLI (the native binaries of the
# first two for this platform come as optional packages, about 700 MB in all).
exec "$(dirname "$0")/../npm_install.sh" "$(dirname "$0")" "the agent host tests"
