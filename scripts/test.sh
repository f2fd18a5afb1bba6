#!/usr/bin/env bash
# Every test: native (CTest), page (Vitest), local service, end-to-end, the Debian package and the
# Windows installer. Runs all suites, prints each runner's own summary, and fails if any suite failed.
set -uo pipefail
BUILD_ARG="$(realpath -m "${1:-build}")"
cd "$(dirname "$0")/.."
BUILD="$BUILD_ARG"
failed=()

run() {
  local name=$1; shift
  echo
  echo "=== $name ==="
  if ! "$@"; then failed+=("$name"); fi
}

run "native (ctest)" bash -c "cd '$BUILD' && ctest --output-on-failure -j 2"
run "windows code paths (mingw-w64 syntax check)" make --no-print-directory check-win32 BUILD="$BUILD"
run "windows code paths (mingw-w64 build, tests under Wine)" ./cmake/windows-tests/run.sh "$BUILD"
run "page (type check)" bash -c "cd frontend && npx tsc -p ."
run "page (vitest)" bash -c "cd frontend && npx vitest run"
if [ -f devservice/package.json ]; then
  run "local service (vitest)" bash -c "cd devservice && npm test"
fi
run "end-to-end" ./scripts/e2e.sh "$BUILD"
# The Debian package of the Release build (built once in its own directory, then reused):
# installed with apt, run from PATH to a signed-in window, its mapped libraries checked against
# its Depends, purged. Then the Windows installer, built from stand-in files and run under Wine.
run "debian package (build, lintian, install, run, purge)" make --no-print-directory package-check BUILD="$BUILD"
run "windows installer (msi tables, install, upgrade, uninstall under Wine)" make --no-print-directory msi-check BUILD="$BUILD"

echo
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED suites: ${failed[*]}"
  exit 1
fi
echo "All test suites passed."
