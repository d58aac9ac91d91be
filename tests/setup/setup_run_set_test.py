#!/usr/bin/python3
"""Checks scripts/setup's package sets against debian/control.

    setup_run_set_test.py SOURCE_DIR

`scripts/setup --run` installs what building and running need: it must hold every Build-Depends
of the Debian source package (so a machine set up for the demo builds what the packages hold) and
every package the binary packages depend on or recommend (what the agent runs on a desktop). The
full set (`scripts/setup`, for the tests) must hold the run set and the Debian build's tools.
"""
import re
import subprocess
import sys


def setup_list(source, *mode):
    out = subprocess.run([f"{source}/scripts/setup", *mode, "--list"], capture_output=True,
                         text=True, timeout=30)
    if out.returncode != 0:
        sys.exit(f"scripts/setup {' '.join(mode)} --list exited {out.returncode}: {out.stderr}")
    return set(out.stdout.split())


def control_fields(path):
    """[{field: value}] for each paragraph of a Debian control file, continuation lines joined."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", open(path, encoding="utf-8").read()):
        fields, name = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t") and name:
                fields[name] += " " + line.strip()
            elif ":" in line:
                name, value = line.split(":", 1)
                fields[name] = value.strip()
        if fields:
            paragraphs.append(fields)
    return paragraphs


def relations(value):
    """Each relation of a field as its list of alternatives, without versions or architectures;
    substitution variables (${shlibs:Depends}) are left out."""
    result = []
    for relation in value.split(","):
        names = [re.sub(r"[\s(\[<].*$", "", alt.strip()) for alt in relation.split("|")]
        names = [n for n in names if n and not n.startswith("${")]
        if names:
            result.append(names)
    return result


def main():
    source = sys.argv[1]
    run, full = setup_list(source, "--run"), setup_list(source)
    paragraphs = control_fields(f"{source}/debian/control")
    ours = {p["Package"] for p in paragraphs if "Package" in p}
    problems = []
    if not run <= full:
        problems.append(f"in --run but not in the full set: {sorted(run - full)}")
    for p in paragraphs:
        fields = ["Build-Depends"] if "Source" in p else ["Depends", "Recommends"]
        for field in fields:
            for alternatives in relations(p.get(field, "")):
                if any(a in ours for a in alternatives):
                    continue
                # debhelper-compat is debhelper's, which only the package build needs.
                if alternatives == ["debhelper-compat"]:
                    if "debhelper" not in full:
                        problems.append("debhelper (for debhelper-compat) is not in the full set")
                    continue
                if not any(a in run for a in alternatives):
                    where = p.get("Source") or p.get("Package")
                    problems.append(f"{where} {field}: {' | '.join(alternatives)} is not in "
                                    "scripts/setup --run")
    for line in problems:
        print(line)
    if problems:
        sys.exit(1)
    print(f"scripts/setup --run: {len(run)} packages, every Build-Depends, Depends and "
          f"Recommends of debian/control among them; the full set: {len(full)}")


if __name__ == "__main__":
    main()
