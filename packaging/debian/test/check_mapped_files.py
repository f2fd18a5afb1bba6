#!/usr/bin/env python3
"""Checks that every shared library and plug-in a running program has mapped belongs to a package
its own package depends on, directly or through the installed packages' dependencies.

Usage: check_mapped_files.py PACKAGE PID [PID...]

Reads /proc/PID/maps of each process (the program and its web engine helper processes), keeps
the mapped files that are shared objects or belong to Qt (plug-ins, the engine's resources), finds
each one's package with dpkg -S, and compares with the Depends/Pre-Depends closure of PACKAGE on
this system (an alternative counts through whichever of its packages is installed). A file no
package owns, or a package outside the closure, is a missing dependency: on a fresh system that
package would not be there.
"""
import re
import subprocess
import sys

QT_PREFIXES = ("/usr/lib/x86_64-linux-gnu/qt6/", "/usr/lib/qt6/", "/usr/share/qt6/")


def mapped_files(pid: str) -> set[str]:
    files = set()
    try:
        with open(f"/proc/{pid}/maps", encoding="utf-8", errors="replace") as fh:
            for line in fh:
                parts = line.split(None, 5)
                if len(parts) < 6:
                    continue
                path = parts[5].strip()
                if not path.startswith("/") or path.endswith("(deleted)"):
                    continue
                name = path.rsplit("/", 1)[-1]
                if re.search(r"\.so(\.|$)", name) or path.startswith(QT_PREFIXES):
                    files.add(path)
    except FileNotFoundError:
        pass
    return files


def owners(paths: set[str]) -> dict[str, str | None]:
    """The package owning each path (dpkg knows a merged-/usr file under either spelling)."""
    result: dict[str, str | None] = {}
    for path in sorted(paths):
        candidates = [path]
        if path.startswith("/usr/lib/") or path.startswith("/usr/bin/"):
            candidates.append(path[len("/usr"):])
        elif path.startswith(("/lib/", "/lib64/", "/bin/")):
            candidates.append("/usr" + path)
        owner = None
        for c in candidates:
            r = subprocess.run(["dpkg-query", "-S", c], capture_output=True, text=True)
            if r.returncode == 0:
                # "pkg:arch, other: /path" -> the first package; diversions are listed separately.
                for line in r.stdout.splitlines():
                    if line.startswith("diversion by"):
                        continue
                    owner = line.split(": ", 1)[0].split(",")[0].strip().split(":")[0]
                    break
            if owner:
                break
        result[path] = owner
    return result


def closure(root: str) -> set[str]:
    fields = subprocess.run(
        ["dpkg-query", "-W", "-f", "${db:Status-Status}\t${Package}\t${Provides}\t${Pre-Depends}\t${Depends}\n"],
        capture_output=True, text=True, check=True).stdout
    installed: dict[str, list[list[str]]] = {}
    provided_by: dict[str, set[str]] = {}

    def names(field: str) -> list[list[str]]:
        groups = []
        for group in field.split(","):
            alts = [re.sub(r"\s*\(.*?\)|\s*\[.*?\]|:\w+", "", a).strip() for a in group.split("|")]
            alts = [a for a in alts if a]
            if alts:
                groups.append(alts)
        return groups

    for line in fields.splitlines():
        status, pkg, provides, pre, dep = (line.split("\t") + ["", "", "", ""])[:5]
        if status != "installed":
            continue
        installed[pkg] = names(pre) + names(dep)
        for p in names(provides):
            provided_by.setdefault(p[0], set()).add(pkg)
    seen: set[str] = set()
    todo = [root]
    while todo:
        pkg = todo.pop()
        if pkg in seen or pkg not in installed:
            continue
        seen.add(pkg)
        for alts in installed[pkg]:
            for a in alts:
                for real in ({a} if a in installed else set()) | provided_by.get(a, set()):
                    if real not in seen:
                        todo.append(real)
    return seen


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    package, pids = sys.argv[1], sys.argv[2:]
    files: set[str] = set()
    for pid in pids:
        files |= mapped_files(pid)
    if not files:
        print("no mapped shared objects found: are the processes running?")
        return 1
    deps = closure(package)
    owned = owners(files)
    problems = []
    packages: dict[str, int] = {}
    for path, owner in sorted(owned.items()):
        if owner is None:
            problems.append(f"{path}: no package owns it")
        elif owner not in deps:
            problems.append(f"{path}: from {owner}, which {package} does not depend on")
        else:
            packages[owner] = packages.get(owner, 0) + 1
    print(f"{len(files)} mapped shared objects and Qt files in {len(pids)} processes, from {len(packages)} packages, "
          f"all in the dependency closure of {package} ({len(deps)} packages)" if not problems else
          f"{len(problems)} of {len(files)} mapped files are outside the dependency closure of {package}:")
    for p in problems:
        print("  " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
