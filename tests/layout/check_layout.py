#!/usr/bin/env python3
"""Checks that the source tree keeps its rooms apart: every quoted include of a file under src/
names a folder its own folder may depend on (app -> ui -> agent -> platform -> core; plugins see
only plugin_abi/ and core/), and neither the engine nor the UI holds per-system code."""
import pathlib
import re
import sys

src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")

# What each folder may include besides itself.
ALLOWED = {
    "core": set(),
    "plugin_abi": set(),
    "platform": {"core", "plugin_abi"},
    "agent": {"platform", "core"},
    "ui": {"agent", "platform", "core", "plugin_abi"},
    "app": {"ui", "agent", "platform", "core"},
    "plugins": {"plugin_abi", "core"},
}
SYSTEM_FREE = {"agent", "ui"}  # per-system code lives in platform/ and the plugins
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
system_macro = re.compile(r"\b(_WIN32|__APPLE__)\b|<windows\.h>")

problems = []
for path in sorted(src.rglob("*")):
    if path.suffix not in {".h", ".c", ".cpp"}:
        continue
    room = path.relative_to(src).parts[0]
    if room not in ALLOWED:
        continue
    text = path.read_text(encoding="utf-8")
    for name in include.findall(text):
        target = name.split("/")[0] if "/" in name else room
        if target == room:
            # A plugin reaches only its own folder of plugins/.
            if room == "plugins" and "/" in name:
                own = path.relative_to(src).parts[1]
                if name.split("/")[1] != own:
                    problems.append(f"{path}: includes another plugin's {name}")
            continue
        if target not in ALLOWED[room]:
            problems.append(f"{path}: {room}/ includes {name}")
    if room in SYSTEM_FREE and system_macro.search(text):
        problems.append(f"{path}: per-system code in {room}/ (belongs in platform/)")

for p in problems:
    print(p)
sys.exit(1 if problems else 0)
