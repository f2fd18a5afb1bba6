#!/usr/bin/env bash
# Builds the per-user Windows installer from a staging folder with msitools' wixl.
#
#   scripts/build-msi.sh STAGING_DIR VERSION OUT.msi
#
# STAGING_DIR is the folder `cmake --install <build> --prefix STAGING_DIR` filled on Windows (the
# program, its console companion, the Qt runtime and the libraries, all in one folder). VERSION
# is the client version (three numbers, as Windows Installer compares them).
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 STAGING_DIR VERSION OUT.msi" >&2
  exit 2
fi
staging="$(realpath "$1")"
version="$2"
out="$(realpath -m "$3")"
here="$(cd "$(dirname "$0")/.." && pwd)"
if ! [[ "$version" =~ ^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,5}$ ]]; then
  echo "$version: an installer's version is three numbers (major.minor.build, at most 255.255.65535)" >&2
  exit 2
fi
for tool in wixl msibuild; do
  command -v "$tool" >/dev/null || { echo "$tool is needed: apt-get install wixl msitools" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$here/packaging/windows/make_files_wxs.py" "$staging" "$work/files.wxs"
# wixl reads the sources relative to the folder it runs in.
(cd "$(dirname "$staging")" && wixl --arch x64 -D Version="$version" -D SourceDir="$(basename "$staging")" \
  -o "$work/out.msi" "$here/packaging/windows/quillan-desktop.wxs" "$work/files.wxs")
# wixl always schedules the older version's removal after InstallFinalize; it goes right after
# InstallValidate instead (see the note in the installer source).
msibuild "$work/out.msi" -q \
  "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = 1401 WHERE \`Action\` = 'RemoveExistingProducts'"
mv "$work/out.msi" "$out"
echo "Built $out"
