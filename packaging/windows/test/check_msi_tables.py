#!/usr/bin/env python3
"""Reads an installer's tables back with msiinfo and checks what the installer promises.

Usage: check_msi_tables.py INSTALLER.msi VERSION

Prints one line per check and exits 1 if any failed.
"""
import subprocess
import sys

UPGRADE_CODE = "{6D3C2E0A-5F0B-4C9B-9C1E-3A7F2D41B8C5}"
PROG_ID = "Quillan.Desktop.Document"
TYPES = [".pdf", ".png", ".jpg", ".jpeg", ".webp", ".heic", ".heif", ".bmp"]
HKCU = "1"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"

failures = []


def check(ok: bool, what: str) -> None:
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def table(msi: str, name: str) -> list[dict]:
    text = subprocess.run(["msiinfo", "export", msi, name], check=True, capture_output=True, text=True).stdout
    lines = text.split("\r\n") if "\r\n" in text else text.split("\n")
    header = lines[0].split("\t")
    # Line 2 holds the column types, line 3 the table name and keys.
    return [dict(zip(header, line.split("\t"))) for line in lines[3:] if line]


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    msi, version = sys.argv[1], sys.argv[2]
    tables = subprocess.run(["msiinfo", "tables", msi], check=True, capture_output=True, text=True).stdout.split()

    props = {r["Property"]: r["Value"] for r in table(msi, "Property")}
    check(props.get("ProductVersion") == version, f"ProductVersion is {version} (found {props.get('ProductVersion')})")
    check(props.get("UpgradeCode") == UPGRADE_CODE, "UpgradeCode is the product's fixed code")
    check("ALLUSERS" not in props, "no ALLUSERS: the installation is per user")
    suminfo = subprocess.run(["msiinfo", "suminfo", msi], check=True, capture_output=True, text=True).stdout
    source = next((l.split(":")[1].split()[0] for l in suminfo.splitlines() if l.startswith("Source:")), "0")
    check(int(source) & 8 == 8, "summary: no elevation needed (per-user package)")

    # The upgrade table: versions below this one are found and removed, newer ones refuse this one.
    upgrades = table(msi, "Upgrade")
    older = [u for u in upgrades if u["UpgradeCode"] == UPGRADE_CODE and u["VersionMax"] == version and u["ActionProperty"]]
    newer = [u for u in upgrades if u["UpgradeCode"] == UPGRADE_CODE and u["VersionMin"] == version and u["ActionProperty"]]
    # Attributes: 2 only detects (never removes), 0x200 makes the upper bound inclusive.
    check(len(older) == 1 and int(older[0]["Attributes"] or 0) & 0x202 == 0,
          "Upgrade: an older version (below this one) is found and removed")
    check(len(newer) == 1 and int(newer[0]["Attributes"] or 0) & 2 == 2,
          "Upgrade: a newer version is detected (only detected, for the downgrade refusal)")
    seq = {r["Action"]: (int(r["Sequence"]), r["Condition"]) for r in table(msi, "InstallExecuteSequence")}
    check("RemoveExistingProducts" in seq and seq["RemoveExistingProducts"][0] < seq["InstallInitialize"][0],
          "the older version is removed before this one's files are installed (RemoveExistingProducts before InstallInitialize)")
    launch = table(msi, "LaunchCondition") if "LaunchCondition" in tables else []
    check(any("WIX_DOWNGRADE_DETECTED" in r["Condition"] for r in launch), "a newer installed version refuses this one")

    # The Start menu shortcut.
    shortcuts = table(msi, "Shortcut")
    check(any(s["Directory_"] == "ProgramMenuFolder" and s["Target"] == "[INSTALLDIR]quillan-desktop.exe"
              and s["Name"].split("|")[-1] == "Quillan Desktop" for s in shortcuts),
          "Shortcut: 'Quillan Desktop' in the Start menu, to the installed program")

    # "Open with": plain values under the user's classes, never a type's default.
    reg = table(msi, "Registry")

    def value(key: str, name: str):
        rows = [r for r in reg if r["Root"] == HKCU and r["Key"] == key and r["Name"] == name]
        return rows[0]["Value"] if len(rows) == 1 else None

    command = '"[INSTALLDIR]quillan-desktop.exe" "%1"'
    check(value(rf"Software\Classes\{PROG_ID}\shell\open\command", "") == command,
          f"the program id's shell\\open\\command is {command}")
    check(value(r"Software\Classes\Applications\quillan-desktop.exe\shell\open\command", "") == command,
          "the application's shell\\open\\command")
    for ext in TYPES:
        check(value(rf"Software\Classes\{ext}\OpenWithProgids", PROG_ID) == "",
              f"{ext}: OpenWithProgids lists {PROG_ID}")
        check(value(r"Software\Classes\Applications\quillan-desktop.exe\SupportedTypes", ext) == "",
              f"{ext}: in the application's SupportedTypes")
        check(not any(r["Key"].lower() == rf"software\classes\{ext}" and r["Name"] in ("", "+", "*") for r in reg),
              f"{ext}: its default program is left alone (no value for the type's key itself)")
    check(all(r["Root"] == HKCU for r in reg), "every registry value is the user's (HKCU)")

    # Uninstalling removes the Run value the program may have written; an upgrade keeps it.
    actions = {r["Action"]: r for r in table(msi, "CustomAction")}
    remove = actions.get("RemoveRunEntry")
    setter = actions.get("SetRegExe")
    check(remove is not None and setter is not None and setter["Target"] == "[System64Folder]reg.exe"
          and r'delete "HKCU\Software\Microsoft\Windows\CurrentVersion\Run" /v "Quillan Desktop" /f' == remove["Target"],
          f"a custom action deletes the 'Quillan Desktop' value under {RUN_KEY}")
    cond = seq.get("RemoveRunEntry", (0, ""))[1]
    check('REMOVE="ALL"' in cond and "NOT UPGRADINGPRODUCTCODE" in cond,
          "... only when the program is removed, not when a newer version replaces it")

    files = table(msi, "File")
    names = {f["FileName"].split("|")[-1] for f in files}
    check({"quillan-desktop.exe", "quillan-desktop.com"} <= names, "the program and its console companion are installed")

    print(f"{len(failures)} of the installer's checks failed" if failures else "installer tables: all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
