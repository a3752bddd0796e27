#!/usr/bin/env python3
"""Groups the translation units clang-tidy checks into batches.

   tools/tidy_batches.py BUILD_TREE OUT_DIR UNIT...

Most of what clang-tidy spends on a unit goes to the headers it includes
(the standard library, GoogleTest, the simulator's own), parsed and matched
again for each unit. The units of one target share their compile command,
so up to BATCH of them are checked as one: a generated source in
OUT_DIR/batch/ that includes them, with its own entry in
OUT_DIR/compile_commands.json (which holds the tree's entries too). Each
unit's findings are reported in its own file, as the header filter covers
every source here. A unit compiled by two targets is checked with the
flags of each. A unit the tree does not compile is checked alone, as before
(clang-tidy infers its command).

One check looks at the main file only, which a batched unit no longer is:
misc-unused-using-decls. For those units this script stands in for it: a
using-declaration whose name the unit never mentions again is reported (as
an error, with its file and line) and the status is 1.

Writes OUT_DIR/batches.mk for tools/tidy.mk: the batches, the units
checked alone and what each batch includes. Every file is rewritten only
when it changes, so that a batch checked clean is not checked again for
nothing.
"""

import json
import os
import re
import shlex
import sys

BATCH = 16


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".new", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".new", path)


def arguments(entry):
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])


def is_source(entry, arg):
    return os.path.realpath(os.path.join(entry["directory"], arg)) == os.path.realpath(entry["file"])


def without_comments_and_strings(text):
    # Comments and literals out, their newlines kept (so that lines still
    # count the same); a name in them is no use of it.
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
    return pattern.sub(lambda m: "\n" * m.group(0).count("\n") if m.group(0).startswith("/") else '""', text)


USING = re.compile(r"^[ \t]*using[ \t]+(?!namespace\b)(?:typename[ \t]+)?([\w:<>, ]*::)(~?\w+)[ \t]*;", re.M)


def unused_usings(unit):
    """The using-declarations of `unit` whose name it never uses again."""
    with open(unit, encoding="utf-8") as f:
        raw = f.read()
    text = without_comments_and_strings(raw)
    raw_lines = raw.split("\n")
    found = []
    for m in USING.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        if "NOLINT" in raw_lines[line - 1]:
            continue
        name = m.group(2)
        uses = len(re.findall(r"(?<![\w~])" + re.escape(name) + r"\b", text[:m.start()] + text[m.end():]))
        if uses == 0:
            found.append(f"{unit}:{line}: error: using decl '{m.group(1)}{name}' is unused "
                         "[misc-unused-using-decls, checked by tools/tidy_batches.py in a batched unit]")
    return found


def main():
    tree, out, units = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(os.path.join(tree, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    by_file = {}
    for e in entries:
        by_file.setdefault(os.path.realpath(e["file"]), []).append(e)

    # The units of a target, in their order: the same command but for the
    # source and the object (whose directory names the target).
    groups = {}
    singles = []
    for unit in units:
        compiled = by_file.get(os.path.realpath(unit), [])
        if not compiled:
            singles.append(unit)
        for entry in compiled:
            key = []
            target = ""
            args = arguments(entry)
            for i, a in enumerate(args):
                if i > 0 and args[i - 1] == "-o":
                    # CMakeFiles/TARGET.dir/...
                    target = os.path.join(entry["directory"], a.split(".dir/")[0])
                elif a not in ("-o", "-c") and not is_source(entry, a):
                    key.append(a)
            groups.setdefault((target, tuple(key)), []).append((unit, entry, len(compiled)))

    batch_entries = []
    batches = []
    rules = []
    names = set()
    batched = []
    for (target, _), members in groups.items():
        if len(members) == 1 and members[0][2] == 1:
            singles.append(members[0][0])  # its only command: clang-tidy finds it
            continue
        count = -(-len(members) // BATCH)
        base = os.path.basename(target).removesuffix("_objects")
        name = base
        while name in names:  # the same target's units with other flags
            name += "+"
        names.add(name)
        for k in range(count):
            part = members[k * len(members) // count:(k + 1) * len(members) // count]
            batch = f"batch/{name}-{k + 1}"
            source = os.path.abspath(os.path.join(out, batch + ".cpp"))
            write_if_changed(
                source, "// Generated by tools/tidy_batches.py: these units, checked as one.\n" +
                "".join(f'#include "{os.path.abspath(u)}"  // NOLINT(bugprone-suspicious-include)\n'
                        for u, _, _ in part))
            first = part[0][1]
            args = arguments(first)
            # The batch's own source, and no object: clang-tidy compiles nothing.
            kept = [a for i, a in enumerate(args)
                    if a not in ("-o", "-c") and (i == 0 or args[i - 1] != "-o") and not is_source(first, a)]
            batch_entries.append({"directory": first["directory"], "arguments": kept + ["-c", source],
                                  "file": source})
            batches.append(batch)
            rules.append(f"$(TIDY_DIR)/{batch}.clean: {' '.join(u for u, _, _ in part)}\n")
            batched.extend(u for u, _, _ in part)

    write_if_changed(os.path.join(out, "compile_commands.json"), json.dumps(entries + batch_entries, indent=1) + "\n")
    write_if_changed(
        os.path.join(out, "batches.mk"),
        "# Generated by tools/tidy_batches.py.\n" + f"TIDY_BATCHES := {' '.join(batches)}\n" +
        f"TIDY_SINGLES := {' '.join(singles)}\n" + "".join(rules))

    findings = [f for unit in dict.fromkeys(batched) for f in unused_usings(unit)]
    for f in findings:
        print(f)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
