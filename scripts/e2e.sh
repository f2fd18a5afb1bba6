#!/usr/bin/env bash
# End-to-end tests of the real application: under Xvfb when there is no display.
set -euo pipefail
BUILD_ARG="$(realpath -m "${1:-build}")"
cd "$(dirname "$0")/.."
export QUILLAN_BUILD_DIR="$BUILD_ARG"
mkdir -p "$QUILLAN_BUILD_DIR/e2e-artifacts"
cd e2e
if [ -n "${DISPLAY:-}" ]; then
  exec npx vitest run "${@:2}"
fi
exec xvfb-run -a -s "-screen 0 1920x1080x24" npx vitest run "${@:2}"
