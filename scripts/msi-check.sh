#!/usr/bin/env bash
# The Windows installer, checked as far as this machine allows:
#  0. the recipe (vcpkg.json, CMakePresets.json) names what CMakeLists.txt looks for;
#  1. the console companion (cross-built with mingw-w64) run under Wine in front of a stand-in
#     window program: the arguments arrive unchanged, the program's output and exit status come
#     back, a missing program is reported;
#  2. the installer built with wixl from a staging folder of stand-in files (the real companion
#     beside a stand-in quillan-desktop.exe), its tables read back with msiinfo;
#  3. the installer run by Wine's msiexec for one user: installed, upgraded by a newer version
#     (files the older one had and the newer lacks are gone), a downgrade
#     refused, uninstalled (files, shortcut, "Open with" values and the Run value gone, other
#     programs' Run values and the types' own defaults untouched).
#   scripts/msi-check.sh [BUILD_DIR]
set -euo pipefail
BUILD_ARG="$(realpath -m "${1:-build}")"
cd "$(dirname "$0")/.."
ROOT="$PWD"
WORK="$BUILD_ARG/msi-check"
failures=0
ok() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

CXX=x86_64-w64-mingw32-g++-posix
WINE="$(command -v wine64 || true)"
[ -n "$WINE" ] || WINE=/usr/lib/wine/wine64
for tool in "$CXX" wixl msiinfo msibuild "$WINE"; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (make msi-check installs it)"; exit 1; }
done
version="$(sed -n 's/^set(QUILLAN_CLIENT_VERSION "\([^"]*\)".*/\1/p' CMakeLists.txt)"
[[ "$version" =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || { echo "client version '$version' is not three numbers"; exit 1; }
newer="${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.$((BASH_REMATCH[3] + 1))"

# ---- 0. the recipe agrees with the build (manifest, preset) ---------------------------------
python3 packaging/windows/test/check_windows_recipe.py . || failures=$((failures + 1))

rm -rf "$WORK/stage-old" "$WORK/stage-new" "$WORK/bin"
mkdir -p "$WORK/bin"
# ---- 1. the console companion ----------------------------------------------------------------
$CXX -std=c++20 -O2 -Wall -Wextra -Werror -municode -DUNICODE -D_UNICODE -static \
  -o "$WORK/bin/quillan-desktop.com" native/console/console_main.cpp
# The stand-in carries the program's own resources (icon, version record, manifest), configured
# as CMake configures them.
sed -e "s/@QUILLAN_VERSION_COMMAS@/${version//./,},0/g" -e "s/@QUILLAN_CLIENT_VERSION@/$version/g" \
  native/resources/app.rc >"$WORK/bin/app.rc"
sed -e "s/@QUILLAN_CLIENT_VERSION@/$version/" -e "s/@QUILLAN_MANIFEST_NAME@/app.quillan.desktop/" \
  native/resources/app.manifest.in >"$WORK/bin/app.manifest"
cp native/resources/app.ico "$WORK/bin/"
(cd "$WORK/bin" && x86_64-w64-mingw32-windres app.rc -O coff -o app.res.o)
$CXX -std=c++20 -O2 -municode -mwindows -static \
  -o "$WORK/bin/quillan-desktop.exe" packaging/windows/test/stand_in_program.cpp "$WORK/bin/app.res.o"

export WINEPREFIX="$WORK/wineprefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
WINESERVER="$(dirname "$(realpath "$WINE")")/wineserver"
[ -x "$WINESERVER" ] || WINESERVER="$(command -v wineserver || echo wineserver)"
trap '"$WINESERVER" -k >/dev/null 2>&1 || true' EXIT
"$WINE" wineboot -i >/dev/null 2>&1
reg() { "$WINE" reg "$@" 2>/dev/null | tr -d '\r'; }

set +e
out="$("$WINE" "$WORK/bin/quillan-desktop.com" "two words.pdf" 'quote"inside.png' --exit 7 2>/dev/null | tr -d '\r')"
status=$?
set -e
expected=$'two words.pdf\nquote"inside.png\n--exit\n7'
[ "$out" = "$expected" ] && ok "companion: the arguments reach the program unchanged and its output comes back" \
  || fail "companion: the program received/printed: $(printf '%q' "$out")"
[ "$status" = 7 ] && ok "companion: returns the program's exit status" || fail "companion: status $status, not 7"
mkdir -p "$WORK/bin/alone" && cp "$WORK/bin/quillan-desktop.com" "$WORK/bin/alone/"
set +e
err="$("$WINE" "$WORK/bin/alone/quillan-desktop.com" a.pdf 2>&1 >/dev/null | tr -d '\r')"
status=$?
set -e
[[ "$status" = 1 && "$err" == *"cannot start"*"quillan-desktop.exe"* ]] \
  && ok "companion: without the program beside it, says so and exits 1" || fail "companion: status $status, message '$err'"

# ---- 2. the installer's tables ---------------------------------------------------------------
make_stage() {  # dir, extra file
  mkdir -p "$1/platforms" "$1/resources"
  cp "$WORK/bin/quillan-desktop.exe" "$WORK/bin/quillan-desktop.com" "$1/"
  echo "stand-in platform plug-in" >"$1/platforms/qwindows.dll"
  echo "stand-in engine resources" >"$1/resources/qtwebengine_resources.pak"
  [ -z "${2:-}" ] || echo "a file only the older version has" >"$1/$2"
}
make_stage "$WORK/stage-old" only-in-old.dll
make_stage "$WORK/stage-new"
scripts/build-msi.sh "$WORK/stage-old" "$version" "$WORK/quillan-desktop-$version.msi"
scripts/build-msi.sh "$WORK/stage-new" "$newer" "$WORK/quillan-desktop-$newer.msi"
python3 packaging/windows/test/check_msi_tables.py "$WORK/quillan-desktop-$version.msi" "$version" || failures=$((failures + 1))

# ---- 3. installed, upgraded, uninstalled by Wine's msiexec ----------------------------------
startmenu() { ls "$WINEPREFIX"/drive_c/users/*/AppData/Roaming/Microsoft/Windows/Start\ Menu/Programs/Quillan\ Desktop.lnk 2>/dev/null; }
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
msiexec() { "$WINE" msiexec "$@" /qn >/dev/null 2>&1; }

"$WINE" msiexec /x "$WORK/quillan-desktop-$newer.msi" /qn >/dev/null 2>&1 || true  # a previous run's leftovers
reg add 'HKCU\Software\Classes\.pdf' /ve /d "OtherViewer.Pdf" /f >/dev/null
reg add "$run_key" /v "Other Program" /d 'other.exe' /f >/dev/null
if msiexec /i "$WORK/quillan-desktop-$version.msi"; then ok "msiexec installs $version for this user"; else fail "msiexec /i $version"; fi
appdir="$(echo "$WINEPREFIX"/drive_c/users/*/AppData/Local/Programs/Quillan\ Desktop)"
[ -f "$appdir/quillan-desktop.exe" ] && [ -f "$appdir/platforms/qwindows.dll" ] && [ -f "$appdir/only-in-old.dll" ] \
  && ok "the program's files are in the user's Programs folder" || fail "files missing in $appdir"
[ -n "$(startmenu)" ] && ok "the Start menu shortcut exists" || fail "no Start menu shortcut"
reg query 'HKCU\Software\Classes\.pdf\OpenWithProgids' | grep -q 'Quillan.Desktop.Document' \
  && ok ".pdf offers the program under Open with" || fail ".pdf OpenWithProgids"
reg query 'HKCU\Software\Classes\.pdf' /ve | grep -q 'OtherViewer.Pdf' \
  && ok ".pdf keeps its default program" || fail ".pdf default changed"
reg query 'HKCU\Software\Classes\Quillan.Desktop.Document\shell\open\command' /ve | grep -qF '\Quillan Desktop\quillan-desktop.exe" "%1"' \
  && ok "the open command names the installed program" || fail "open command"

reg add "$run_key" /v "Quillan Desktop" /d '"C:\old\quillan-desktop.exe" --hidden' /f >/dev/null
if msiexec /i "$WORK/quillan-desktop-$newer.msi"; then ok "msiexec installs $newer over $version"; else fail "msiexec /i $newer"; fi
[ -f "$appdir/quillan-desktop.exe" ] && [ ! -e "$appdir/only-in-old.dll" ] \
  && ok "the upgrade replaced the older version (its extra file is gone)" || fail "upgrade left the older version's files"
# Windows removes the older version with UPGRADINGPRODUCTCODE set, which keeps the Run value (the
# condition is checked in the tables above); Wine's msiexec removes it with REMOVE=ALL alone, so
# here the value goes with the older version, and that is what is checked.
reg query "$run_key" | grep -q 'Quillan Desktop' \
  && fail "Wine kept the Run value: does its msiexec set UPGRADINGPRODUCTCODE now? Then check that it stays" \
  || ok "an upgrade runs the older version's removal (under Wine without UPGRADINGPRODUCTCODE, so the Run value goes)"
if msiexec /i "$WORK/quillan-desktop-$version.msi"; then fail "the older version installed over the newer one"
else ok "the older version is refused while the newer one is installed"; fi

if msiexec /x "$WORK/quillan-desktop-$newer.msi"; then ok "msiexec uninstalls"; else fail "msiexec /x"; fi
[ ! -e "$appdir" ] && ok "the program's folder is gone" || fail "$appdir is left: $(ls -A "$appdir" | tr '\n' ' ')"
[ -z "$(startmenu)" ] && ok "the Start menu shortcut is gone" || fail "shortcut left"
reg query 'HKCU\Software\Classes\.pdf\OpenWithProgids' | grep -q 'Quillan' && fail "Open with values left" || ok "the Open with values are gone"
reg query 'HKCU\Software\Classes\Quillan.Desktop.Document' >/dev/null 2>&1 && fail "program id left" || ok "the program id is gone"
reg query "$run_key" | grep -q 'Quillan Desktop' && fail "the Run value is left" || ok "the Run value is gone"
reg query "$run_key" | grep -q 'Other Program' && ok "other programs' Run values stay" || fail "another Run value was removed"
reg query 'HKCU\Software\Classes\.pdf' /ve | grep -q 'OtherViewer.Pdf' && ok ".pdf keeps its default program" || fail ".pdf default lost"
reg delete "$run_key" /v "Other Program" /f >/dev/null || true

echo
if [ "$failures" -gt 0 ]; then echo "installer check: $failures failed"; exit 1; fi
echo "installer check: all passed"
