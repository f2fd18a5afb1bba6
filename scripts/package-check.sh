#!/usr/bin/env bash
# Installs the Debian package as a user would (apt-get install ./quillan-desktop_*.deb), starts
# `quillan-desktop` from PATH under Xvfb against the local service, signs in, checks that every
# shared library and plug-in the program and its web engine processes have mapped comes from a
# package in the package's dependency closure, then purges it and checks that nothing of it is
# left. The package is purged whatever happens.
#   scripts/package-check.sh [RELEASE_BUILD_DIR]     (make package-check builds the package first)
# Runs as root (it installs a package); the local service must be built and its port free.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD="$(realpath -m "${1:-build-release}")"
PKG=quillan-desktop
PORT="${DEVSERVICE_PORT:-8787}"
[ "$(id -u)" = 0 ] || { echo "package-check installs a package: run it as root"; exit 1; }
shopt -s nullglob
debs=("$BUILD"/${PKG}_*.deb)
[ ${#debs[@]} = 1 ] || { echo "no single $PKG package in $BUILD: run make package"; exit 1; }
DEB="${debs[0]}"
[ -f devservice/dist/main.js ] || { echo "the local service is not built: run make build"; exit 1; }
if dpkg-query -W -f='${db:Status-Status}' "$PKG" 2>/dev/null | grep -q '^installed$'; then
  echo "$PKG is installed already; this check installs and purges it itself (apt-get purge $PKG first)"
  exit 1
fi
if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
  echo "port $PORT is taken: stop the running local service first"
  exit 1
fi

WORK="$(mktemp -d)"
service_pid=""
xvfb_pid=""
failures=0
ok() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -q "$@"; }
cleanup() {
  # The program's session (Xvfb, the program, its web engine processes, the probe) ends first.
  if [ -n "$xvfb_pid" ] && kill -0 -- -"$xvfb_pid" 2>/dev/null; then
    kill -TERM -- -"$xvfb_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 -- -"$xvfb_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL -- -"$xvfb_pid" 2>/dev/null || true
  fi
  [ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true
  if dpkg-query -W -f='${db:Status-Status}' "$PKG" 2>/dev/null | grep -qv '^not-installed$'; then
    apt_get purge "$PKG" >/dev/null 2>&1 || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- install ---------------------------------------------------------------------------------
echo "Installing $DEB"
apt_get install "$DEB" >"$WORK/apt-install.log" 2>&1 || { cat "$WORK/apt-install.log"; fail "apt-get install ./$(basename "$DEB")"; exit 1; }
ok "apt-get install ./$(basename "$DEB")"
program="$(command -v quillan-desktop || true)"
[ "$program" = /usr/bin/quillan-desktop ] && ok "quillan-desktop is on PATH: $program" || fail "quillan-desktop on PATH: '$program'"
dpkg -L "$PKG" | sort >"$WORK/files"
# desktop-file-utils' trigger files the entry under the types it opens: what file managers read
# for "Open with".
mime_types="application/pdf image/png image/jpeg image/webp image/heic image/heif image/bmp"
listed() { for t in $mime_types; do grep -q "^$t=.*app\.quillan\.Desktop\.desktop" /usr/share/applications/mimeinfo.cache 2>/dev/null || return 1; done; }
listed && ok "the desktop entry is offered for $mime_types" || fail "mimeinfo.cache does not offer the entry for every type"

# ---- run it to the sign-in and past it, against the local service ----------------------------
(cd devservice && DEVSERVICE_PORT="$PORT" DEVSERVICE_DATA="$WORK/service" DEVSERVICE_QUIET=1 exec node dist/main.js) \
  >"$WORK/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 1 150); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.2; done

home="$WORK/home"
mkdir -p "$home/run" && chmod 700 "$home/run"
debug_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
mkdir -p "$BUILD/package-check"
# Under Xvfb: the program (from PATH), then the probe, then the mapped files of the program and
# its helper processes, read while they run.
set +e
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
XDG_RUNTIME_DIR="$home/run" LANGUAGE=en LANG=C.UTF-8 QTWEBENGINE_DISABLE_SANDBOX=1 \
QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:$debug_port" \
  setsid xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
    work=$1 port=$2 shot=$3 root=$4
    quillan-desktop >"$work/app.log" 2>&1 & app=$!
    (cd "$root/e2e" && npm_config_update_notifier=false npx tsx ../packaging/debian/test/signin-probe.mts "$port" "$shot"); probe=$?
    sleep 2
    # The program and every process below it (the web engine zygote, renderer, GPU and utility processes).
    pids=$app; frontier=$app
    while [ -n "$frontier" ]; do
      next=$(for p in $frontier; do cat /proc/$p/task/*/children 2>/dev/null; done | tr " " "\n" | grep -v "^$")
      pids="$pids $next"; frontier=$next
    done
    echo "$pids" >"$work/pids"
    alive=no; kill -0 $app 2>/dev/null && alive=yes
    # The desktop matches the window to its entry by StartupWMClass (X11 WM_CLASS).
    wmclass=$(sed -n "s/^StartupWMClass=//p" /usr/share/applications/app.quillan.Desktop.desktop)
    xdotool search --onlyvisible --pid $app --classname "^$wmclass\$" >"$work/windows" 2>/dev/null
    echo $alive >"$work/alive"
    python3 "$root/packaging/debian/test/check_mapped_files.py" quillan-desktop $pids >"$work/mapped.txt" 2>&1
    echo $? >"$work/mapped.rc"
    # The same check for a package that does not depend on Qt must fail: the check can see a gap.
    python3 "$root/packaging/debian/test/check_mapped_files.py" xdg-utils $pids >/dev/null 2>&1
    echo $? >"$work/control.rc"
    kill -TERM $app 2>/dev/null
    for _ in $(seq 1 100); do kill -0 $app 2>/dev/null || break; sleep 0.2; done
    kill -KILL $app 2>/dev/null
    wait $app 2>/dev/null
    exit $probe
  ' _ "$WORK" "$debug_port" "$BUILD/package-check/signed-in.png" "$ROOT" &
xvfb_pid=$!
wait "$xvfb_pid"
probe=$?
xvfb_pid=""
set -e
[ "$probe" = 0 ] && ok "quillan-desktop from PATH showed its sign-in screen and signed in against the local service" \
  || { fail "the installed program did not reach its dashboard"; echo "--- program output"; tail -40 "$WORK/app.log"; }
[ "$(cat "$WORK/alive" 2>/dev/null)" = yes ] && ok "the program was still running after the sign-in" || fail "the program had exited"
[ -s "$WORK/windows" ] && ok "its window's WM_CLASS is the desktop entry's StartupWMClass" \
  || fail "no visible window of the program with the desktop entry's StartupWMClass"
n=$(wc -w <"$WORK/pids")
cat "$WORK/mapped.txt"
[ "$(cat "$WORK/mapped.rc" 2>/dev/null)" = 0 ] && ok "every mapped shared object of its $n processes is in its Depends closure" \
  || fail "mapped files outside the Depends closure (see above)"
[ "$(cat "$WORK/control.rc" 2>/dev/null)" = 1 ] && ok "(the same check finds the gap for a package without those Depends)" \
  || fail "the mapped-files check also passed for xdg-utils: it cannot tell a missing dependency"

# ---- purge and look for leftovers --------------------------------------------------------------
apt_get purge "$PKG" >"$WORK/apt-purge.log" 2>&1 && ok "apt-get purge $PKG" || { cat "$WORK/apt-purge.log"; fail "apt-get purge"; }
if dpkg -L "$PKG" >/dev/null 2>&1; then fail "dpkg -L still lists $PKG"; else ok "dpkg -L: $PKG is not installed"; fi
status="$(dpkg-query -W -f='${db:Status-Status}' "$PKG" 2>/dev/null || echo not-installed)"
[ "$status" = not-installed ] && ok "dpkg -s: no trace of $PKG in the package database" || fail "dpkg status is '$status'"
left=()
while read -r f; do
  [ -d "$f" ] && continue          # shared folders (/usr/share/applications, …) stay
  [ -e "$f" ] || [ -L "$f" ] && left+=("$f")
done <"$WORK/files"
[ ${#left[@]} = 0 ] && ok "none of its $(wc -l <"$WORK/files") installed paths is left" || fail "left behind: ${left[*]}"
for d in /usr/share/doc/$PKG; do [ -e "$d" ] && fail "$d is left"; done
grep -q "app\.quillan\.Desktop\.desktop" /usr/share/applications/mimeinfo.cache 2>/dev/null \
  && fail "mimeinfo.cache still names the entry" || ok "the types no longer offer it"

echo
if [ "$failures" -gt 0 ]; then echo "package check: $failures failed"; exit 1; fi
echo "package check: all passed"
