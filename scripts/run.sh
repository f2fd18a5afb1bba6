#!/usr/bin/env bash
# Starts the local service (unless one already listens) and the program. Without a display the
# program runs under Xvfb and a screenshot of the window is saved so you can see it.
set -euo pipefail
BUILD_ARG="$(realpath -m "${1:-build}")"
cd "$(dirname "$0")/.."
BUILD="$BUILD_ARG"
PORT="${DEVSERVICE_PORT:-8787}"

service_pid=""
cleanup() { [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true; }
trap cleanup EXIT INT TERM

if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
  echo "Local service already listening on port $PORT."
else
  (cd devservice && DEVSERVICE_DATA="$BUILD/devservice-data" exec node dist/main.js) &
  service_pid=$!
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
    sleep 0.1
  done
fi

if [ "$(id -u)" = 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  "$BUILD/quillan-desktop"
else
  echo "No display: running under Xvfb. A screenshot is saved to $BUILD/screenshot.png after start-up."
  export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu}"
  xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
    "$0/quillan-desktop" & app=$!
    sleep 10
    import -window root "$0/screenshot.png" && echo "Screenshot saved: $0/screenshot.png (press Ctrl+C to quit)"
    wait $app' "$BUILD"
fi
