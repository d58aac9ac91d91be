#!/usr/bin/python3
"""Checks the manual page against the program's own help.

    man_page_test.py AGENT MANPAGE

Every command in `AGENT --help`, every option of the program and of each command (`AGENT CMD
--help`) and every value a command's argument takes must be described in the manual page, and the
page must describe no command or option that the program does not know. The page is read as roff
source: a command is a tagged paragraph (.TP) of the COMMANDS section, its options the tagged
paragraphs of the indented block (.RS ... .RE) that follows it, the program's options those of the
OPTIONS section. A command's -h/--help is the program's, described once under OPTIONS.

The per-user files that `AGENT status` names for a user with only a home directory (the buffer and
the log file) must be tagged paragraphs of the FILES section, as ~/...
"""
import os
import re
import subprocess
import sys
import tempfile


def run_help(agent, *words):
    out = subprocess.run([agent, *words, "--help"], capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        sys.exit(f"{' '.join([agent, *words, '--help'])} exited {out.returncode}: {out.stderr}")
    return out.stdout


def help_sections(text):
    """{'Options': [lines], 'Subcommands': [...], 'Positionals': [...]} of one help text."""
    sections, current = {}, None
    for line in text.splitlines():
        m = re.match(r"^([A-Z][A-Za-z]+):$", line)
        if m:
            current = sections.setdefault(m.group(1), [])
        elif current is not None and line.strip():
            current.append(line)
    return sections


def help_options(sections):
    """The option names of a help text: '-c', '--config', ..."""
    names = set()
    for line in sections.get("Options", []):
        first = line.split()[0] if line.startswith("  ") and line.strip().startswith("-") else ""
        names.update(n for n in first.split(",") if n.startswith("-"))
    return names


def help_commands(sections):
    return {line.split()[0] for line in sections.get("Subcommands", []) if line.startswith("  ")}


def help_positionals(sections):
    """{name: set of allowed values} of a command's positional arguments."""
    out = {}
    for line in sections.get("Positionals", []):
        m = re.match(r"^  (\w+) \w+(?::\{([^}]*)\})?", line)
        if m:
            out[m.group(1)] = set(m.group(2).split(",")) if m.group(2) else set()
    return out


def plain(roff):
    """A roff line's text: escapes and font changes removed, macro name dropped."""
    text = re.sub(r"\\f[BIRP]", "", roff).replace("\\-", "-").replace('"', " ")
    return re.sub(r"^\.\w+\s*", "", text)


def man_structure(path):
    """(commands: {name: {'options', 'words'}}, top-level options) of the manual page."""
    commands, top_options = {}, set()
    section, command, in_block, tagged = None, None, False, False
    for line in open(path, encoding="utf-8").read().splitlines():
        if line.startswith(".SH "):
            section, command, in_block, tagged = line[4:].strip().strip('"'), None, False, False
            continue
        if line.startswith(".TP"):
            tagged = True
            continue
        if line.startswith(".RS"):
            in_block = True
        elif line.startswith(".RE"):
            in_block = False
        if tagged:
            tagged = False
            words = plain(line).split()
            if section == "COMMANDS" and not in_block:
                command = words[0]
                commands[command] = {"options": set(), "words": set()}
                continue
            options = {w.rstrip(",") for w in words if w.startswith("-")}
            if section == "COMMANDS" and in_block and command:
                commands[command]["options"] |= options
            elif section == "OPTIONS":
                top_options |= options
        if section == "COMMANDS" and command and not line.startswith(".\\\""):
            commands[command]["words"].update(re.findall(r"[\w-]+", plain(line)))
    return commands, top_options


def status_files(agent):
    """The buffer and log paths `status` prints for a fresh user, with the home written as ~."""
    with tempfile.TemporaryDirectory(prefix="orvelle-man-") as home:
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "ORVELLE_", "QUILLMOOR_"))}
        env["HOME"] = home
        out = subprocess.run([os.path.abspath(agent), "status"], capture_output=True, text=True,
                             timeout=30, env=env, cwd=home)
        if out.returncode != 0:
            sys.exit(f"{agent} status exited {out.returncode}: {out.stderr}")
        files = {}
        for line in out.stdout.splitlines():
            label, _, value = (part.strip() for part in line.partition(":"))
            if label in ("buffer", "log file"):
                at_home = value.startswith(home + "/")
                files[label] = "~" + value[len(home):] if at_home else value
        return files


def man_files(path):
    """The paths tagged in the FILES section."""
    files, section, tagged = set(), None, False
    for line in open(path, encoding="utf-8").read().splitlines():
        if line.startswith(".SH "):
            section = line[4:].strip().strip('"')
        elif line.startswith(".TP"):
            tagged = True
        elif tagged:
            tagged = False
            if section == "FILES":
                files.add(plain(line).strip())
    return files


def main():
    agent, page = sys.argv[1], sys.argv[2]
    problems = []
    top = help_sections(run_help(agent))
    man_commands, man_top_options = man_structure(page)

    help_top_options = help_options(top)
    for name in sorted(help_top_options - man_top_options):
        problems.append(f"option {name} of --help is not in the page's OPTIONS")
    for name in sorted(man_top_options - help_top_options):
        problems.append(f"the page's OPTIONS describe {name}, which --help does not know")

    commands = help_commands(top)
    if not commands:
        problems.append("--help lists no commands")
    for name in sorted(commands - man_commands.keys()):
        problems.append(f"command {name} of --help is not in the page's COMMANDS")
    for name in sorted(man_commands.keys() - commands):
        problems.append(f"the page describes a command {name} that --help does not list")

    for name in sorted(commands & man_commands.keys()):
        sections = help_sections(run_help(agent, name))
        # -h/--help of a command is the program's own, described once under OPTIONS.
        options = help_options(sections) - help_top_options
        man_options = man_commands[name]["options"]
        for option in sorted(options - man_options):
            problems.append(f"option {option} of '{name} --help' is not under {name} in the page")
        for option in sorted(man_options - options):
            problems.append(f"the page gives {name} an option {option} that '{name} --help' lacks")
        for positional, values in help_positionals(sections).items():
            for value in sorted(values - man_commands[name]["words"]):
                problems.append(f"value '{value}' of {name}'s {positional} is not in the page")

    listed = man_files(page)
    shown = status_files(agent)
    for label in ("buffer", "log file"):
        if label not in shown:
            problems.append(f"status prints no '{label}' line")
        elif shown[label] not in listed:
            problems.append(f"the {label} {shown[label]} that status prints is not in the page's FILES")

    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"man page agrees with --help: {len(commands)} commands, "
          f"{sum(len(c['options']) for c in man_commands.values())} command options, "
          f"{len(help_top_options)} program options; FILES names {', '.join(shown.values())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
