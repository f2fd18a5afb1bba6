#!/usr/bin/env python3
"""Checks that the Windows recipe agrees with the build: every native library CMakeLists.txt looks
for (besides Qt) is in vcpkg.json, the manifest's baseline is pinned, its version is the client
version, and the Windows preset builds a clang-cl Release without tests or test seams.

Usage: check_windows_recipe.py REPO_ROOT
"""
import json
import os
import re
import sys

# What CMakeLists.txt looks for -> the vcpkg port that provides it.
PROVIDERS = {
    "CURL": "curl",
    "nlohmann_json": "nlohmann-json",
    "libturbojpeg": "libjpeg-turbo",
    "cpp-httplib": "cpp-httplib",
    "httplib": "cpp-httplib",
    "libwebp": "libwebp",
    "libwebpdemux": "libwebp",
    "libheif": "libheif",
    "wasm2c": "wabt",
    "wasm-rt.h": "wabt",
    "GTest": "gtest",
    "OpenSSL": "openssl",
    "ZLIB": "zlib",
    "PkgConfig": "pkgconf",
    "Threads": None,  # the system's
    "Qt6": None,  # Qt's official binaries
    "xcb": None,  # not on Windows
}

failures = []


def check(ok: bool, what: str) -> None:
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def main() -> int:
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    cmake_text = ""
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if not d.startswith(("build", ".")) and d != "node_modules"
                       and d != "windows-tests"]
        for f in filenames:
            if f == "CMakeLists.txt":
                cmake_text += open(os.path.join(dirpath, f), encoding="utf-8").read()
    wanted = set(re.findall(r"find_package\((\w+)", cmake_text))
    for args in re.findall(r"pkg_check_modules\(\w+ (?:REQUIRED )?(?:IMPORTED_TARGET )?([^)]*)\)", cmake_text):
        wanted |= set(args.split())
    wanted |= set(re.findall(r"find_program\(\w+ (\S+)", cmake_text))
    wanted |= set(re.findall(r"find_path\(\w+ (\S+)", cmake_text))

    manifest = json.load(open(os.path.join(root, "vcpkg.json"), encoding="utf-8"))
    ports = set()
    for dep in manifest["dependencies"]:
        ports.add(dep if isinstance(dep, str) else dep["name"])
    for feature in manifest.get("features", {}).values():
        for dep in feature.get("dependencies", []):
            ports.add(dep if isinstance(dep, str) else dep["name"])
    for name in sorted(wanted):
        if name == "npm":
            continue  # Node.js, a build tool named in the README
        if name not in PROVIDERS:
            check(False, f"{name}: looked for by CMake but unknown to this check (add it to vcpkg.json and here)")
            continue
        port = PROVIDERS[name]
        check(port is None or port in ports, f"{name}: " + ("not from vcpkg" if port is None else f"vcpkg port {port}"))
    heif = next(d for d in manifest["dependencies"] if not isinstance(d, str) and d["name"] == "libheif")
    check(heif.get("default-features") is False and "hevc" not in heif.get("features", []),
          "libheif without its default HEVC encoder (x265, GPL): decoding through libde265 only")
    check(re.fullmatch(r"[0-9a-f]{40}", manifest.get("builtin-baseline", "")) is not None, "the baseline is a pinned commit")
    client = re.search(r'set\(QUILLAN_CLIENT_VERSION "([^"]+)"', open(os.path.join(root, "CMakeLists.txt")).read()).group(1)
    check(manifest.get("version") == client, f"vcpkg.json's version is the client version {client}")

    presets = json.load(open(os.path.join(root, "CMakePresets.json"), encoding="utf-8"))
    win = next((p for p in presets["configurePresets"] if p["name"] == "windows-release"), None)
    check(win is not None, "CMakePresets.json has the windows-release preset")
    if win:
        cv = win["cacheVariables"]
        check(cv.get("CMAKE_C_COMPILER") == "clang-cl" and cv.get("CMAKE_CXX_COMPILER") == "clang-cl", "it compiles with clang-cl")
        check(cv.get("CMAKE_BUILD_TYPE") == "Release", "it is a Release build")
        check(cv.get("QUILLAN_TEST_SEAMS") == "OFF" and cv.get("QUILLAN_BUILD_TESTS") == "OFF", "without tests or test seams")
        check(win.get("toolchainFile", "").endswith("scripts/buildsystems/vcpkg.cmake"), "with vcpkg's toolchain")
        check(cv.get("CMAKE_INSTALL_BINDIR") == ".", "installing into one folder")

    print(f"{len(failures)} of the recipe's checks failed" if failures else "windows recipe: all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
