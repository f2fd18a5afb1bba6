#!/usr/bin/env bash
# Builds the Debian package of the Release build.
#
#   scripts/package.sh [RELEASE_BUILD_DIR]        (default: build-release)
#
# The Release build has its own build directory, configured once and then rebuilt incrementally.
# It carries no test seams (a Release build never does) and no tests. By default it is built
# against the local service, with the loopback switch on, which is what `make package-check`
# runs against. For a package of the real service, pass the service's settings through
# QUILLAN_RELEASE_CMAKE_ARGS into a build directory of its own, e.g.
#   QUILLAN_RELEASE_CMAKE_ARGS="-DQUILLAN_API_BASE_URL=https://… -DQUILLAN_BACKEND_URL=https://… …" \
#     scripts/package.sh build-release-service
# The package lands in the build directory: quillan-desktop_<client version>_<arch>.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD="$(realpath -m "${1:-build-release}")"
PKG=quillan-desktop

# ---- the Release build ------------------------------------------------------------------------
if [ ! -f "$BUILD/build.ninja" ]; then
  # Debian's hardening: stack protector, fortified string functions, read-only relocations.
  hardening_c="-fstack-protector-strong -D_FORTIFY_SOURCE=2"
  loopback=-DQUILLAN_ALLOW_LOOPBACK_SERVICE=ON
  [ -z "${QUILLAN_RELEASE_CMAKE_ARGS:-}" ] || loopback=
  # shellcheck disable=SC2086  # the extra arguments are meant to be split
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DQUILLAN_BUILD_TESTS=OFF -DQUILLAN_TEST_SEAMS=OFF $loopback \
    -DCMAKE_C_FLAGS="$hardening_c" -DCMAKE_CXX_FLAGS="$hardening_c" \
    -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro -Wl,-z,now" \
    ${QUILLAN_RELEASE_CMAKE_ARGS:-}
fi
start=$(date +%s)
cmake --build "$BUILD" --target quillan-desktop -j "${JOBS:-$(nproc)}"
echo "Release build: $(($(date +%s) - start)) s"

cache() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }
version="$(cache QUILLAN_CLIENT_VERSION)"
service_host="$(cache QUILLAN_SERVICE_HOST)"
arch="$(dpkg --print-architecture)"
[ "$(cache CMAKE_BUILD_TYPE)" = Release ] || { echo "$BUILD is not a Release build"; exit 1; }
[ "$(cache QUILLAN_TEST_SEAMS)" = OFF ] || { echo "$BUILD carries test seams"; exit 1; }

# The package's version is the client version; its changelog and metainfo must say so.
changelog_version="$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' packaging/debian/changelog)"
if [ "$changelog_version" != "$version" ]; then
  echo "packaging/debian/changelog's latest entry is $changelog_version, the client version is $version: add an entry"
  exit 1
fi
if ! grep -q "<release version=\"$version\"" packaging/linux/app.quillan.Desktop.metainfo.xml.in; then
  echo "packaging/linux/app.quillan.Desktop.metainfo.xml.in has no release $version: add one"
  exit 1
fi

# ---- the staging tree -------------------------------------------------------------------------
STAGE="$BUILD/deb/$PKG"
rm -rf "$BUILD/deb"
mkdir -p "$STAGE/DEBIAN"
DESTDIR="$STAGE" cmake --install "$BUILD" --strip >/dev/null
# As Debian's own packages are stripped: no compiler notes either.
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$STAGE/usr/bin/quillan-desktop"
gzip -9n "$STAGE/usr/share/man/man1/quillan-desktop.1"
install -D -m 644 packaging/debian/lintian-overrides "$STAGE/usr/share/lintian/overrides/$PKG"
doc="$STAGE/usr/share/doc/$PKG"
install -d -m 755 "$doc"
install -m 644 packaging/debian/copyright "$doc/copyright"
gzip -9n <packaging/debian/changelog >"$doc/changelog.gz"
chmod 644 "$doc/changelog.gz"

# Depends: what the binary links (dpkg-shlibdeps) and what it loads without linking it: the
# WebEngine's helper process and its resources and locales, libXcursor (which Qt's X11 platform
# plug-in opens at run time for the cursor theme), and xdg-utils, through which Qt opens links
# and folders.
shlib_dir="$BUILD/deb/shlibdeps"
mkdir -p "$shlib_dir/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$PKG" "$PKG" >"$shlib_dir/debian/control"
shlibs="$(cd "$shlib_dir" && dpkg-shlibdeps -O "$STAGE/usr/bin/quillan-desktop" | sed -n 's/^shlibs:Depends=//p')"
[ -n "$shlibs" ] || { echo "dpkg-shlibdeps found no dependencies"; exit 1; }
depends="$shlibs"
for extra in libqt6webenginecore6-bin libqt6webengine6-data libxcursor1 xdg-utils; do
  # shellcheck disable=SC2076  # a literal match of the package name
  [[ ", $shlibs" =~ ", $extra "|", $extra,"|", $extra"$ ]] || depends="$depends, $extra"
done
installed_size="$(du -sk --exclude=DEBIAN "$STAGE" | cut -f1)"
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$installed_size/" \
    -e "s/@DEPENDS@/$depends/" -e "s/@SERVICE_HOST@/$service_host/" \
    packaging/debian/control.in >"$STAGE/DEBIAN/control"
chmod 644 "$STAGE/DEBIAN/control"
(cd "$STAGE" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 644 "$STAGE/DEBIAN/md5sums"
find "$STAGE" -type d -exec chmod 755 {} +

DEB="$BUILD/${PKG}_${version}_${arch}.deb"
rm -f "$BUILD"/${PKG}_*.deb
dpkg-deb --root-owner-group -Zxz --build "$STAGE" "$DEB" >/dev/null
echo "Built $DEB"
echo "Depends: $depends"

# ---- what the package must pass ---------------------------------------------------------------
failed=0
echo "--- desktop-file-validate"
out="$(desktop-file-validate "$STAGE/usr/share/applications/app.quillan.Desktop.desktop" 2>&1)" || failed=1
[ -z "$out" ] || { echo "$out"; failed=1; }
echo "--- appstreamcli validate --no-net"
appstreamcli validate --no-net "$STAGE/usr/share/metainfo/app.quillan.Desktop.metainfo.xml" || failed=1
echo "--- lintian"
# Errors fail the package; warnings and notes are printed for the record.
lintian --fail-on error --display-info "$DEB" || failed=1
[ "$failed" = 0 ] || { echo "The package did not pass its checks."; exit 1; }
echo "Package checks passed: $DEB"
