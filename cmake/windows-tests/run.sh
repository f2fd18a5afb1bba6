#!/usr/bin/env bash
# Cross-builds the Windows code that needs no Qt (PDF engine and runtime, platform layer, shared
# helpers, the PDF service's Windows rules) with mingw-w64 into <build>/windows and runs its tests
# under Wine, in a Wine prefix of its own inside that folder. The translated PDFium comes from the
# native build, so run this after it. Usage: run.sh [native build folder]
set -uo pipefail
BUILD="$(realpath -m "${1:-build}")"
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
WIN="$BUILD/windows"
JOBS="${JOBS:-2}"

WINE="$(command -v wine64 || true)"
[ -n "$WINE" ] || WINE=/usr/lib/wine/wine64
if [ ! -x "$WINE" ] || ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  echo "wine64 and mingw-w64 are needed (make apt installs them)"
  exit 1
fi
if [ ! -f "$BUILD/native/pdf_engine/generated/pdfium_shared.h" ]; then
  echo "the native build ($BUILD) has no translated PDFium yet: build it first"
  exit 1
fi

started=$(date +%s.%N)
if [ ! -f "$WIN/build.ninja" ]; then
  cmake -S "$ROOT/cmake/windows-tests" -B "$WIN" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DQUILLAN_PDFIUM_GEN_DIR="$BUILD/native/pdf_engine/generated" >/dev/null || exit 1
fi
cmake --build "$WIN" -j "$JOBS" || exit 1
built=$(date +%s.%N)

export WINEPREFIX="$WIN/wineprefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
# One server for all the runs; a new prefix is made on first use (a few seconds).
WINESERVER="$(dirname "$(realpath "$WINE")")/wineserver"
[ -x "$WINESERVER" ] || WINESERVER="$(command -v wineserver || echo wineserver)"
"$WINE" wineboot -i >/dev/null 2>&1
"$WINESERVER" -p 60 >/dev/null 2>&1
booted=$(date +%s.%N)

failed=()
while read -r exe; do
  [ -n "$exe" ] || continue
  echo "--- $exe"
  if ! (cd "$WIN" && timeout 600 "$WINE" "./$exe" --gtest_brief=1 </dev/null 2>&1 | tr -d '\r'; exit "${PIPESTATUS[0]}"); then
    failed+=("$exe")
  fi
done < "$WIN/tests.txt"
"$WINESERVER" -k >/dev/null 2>&1
finished=$(date +%s.%N)

awk -v a="$started" -v b="$built" -v c="$booted" -v d="$finished" \
  'BEGIN { printf "windows: build %.1f s, Wine start %.1f s, tests under Wine %.1f s\n", b - a, c - b, d - c }'
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED under Wine: ${failed[*]}"
  exit 1
fi
echo "All Windows tests passed under Wine."
