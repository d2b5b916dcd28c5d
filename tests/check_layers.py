#!/usr/bin/env python3
"""Holds the layering of src/ over its #include lines.

Each concept (a header/source pair, or the template engine as a whole) sits
in one layer. A file may include the concepts of the layers below its own,
and of its own layer too, except among the stages: a stage includes no other
stage, so only the driver brings them together. The recipe record's header
includes nothing of the project. A file of src/ in no layer is an error, so
a new concept is placed when it is added.

Usage: check_layers.py SRC_DIR; prints one line per breach and exits 1.
"""
import os
import re
import sys

# Lowest first. Keep README's "Layering" paragraph in step with this table.
LAYERS = [
    ("platform", ["talimat", "text", "fs", "console", "ini", "tmpl", "elf", "digest", "epoch",
                  "interrupt", "terminal", "jobserver", "fetch_failure", "envlist", "shell", "libraries",
                  "hard_links", "packed_names"]),
    ("process", ["child", "side_by_side", "sandbox", "sandbox_batch", "switches"]),
    ("run", ["run", "log", "progress", "settings", "store_lock"]),
    ("runner", ["runner", "expand", "output", "confine"]),
    ("stage", ["config", "recipe", "sources", "checksums", "warnings", "qa", "package", "report"]),
    ("driver", ["driver", "main"]),
]
LEAVES = ["talimat.h"]  # headers that include nothing of the project

RANK = {}
for rank, (_, concepts) in enumerate(LAYERS):
    for c in concepts:
        RANK[c] = rank
STAGE = [name for name, _ in LAYERS].index("stage")

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def concept(path):
    """The concept a path relative to src/ belongs to."""
    if path == "tmpl.h" or path.startswith("tmpl/"):
        return "tmpl"
    return os.path.splitext(os.path.basename(path))[0]


def main():
    src = sys.argv[1]
    breaches = []
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cc")):
                continue
            rel = os.path.relpath(os.path.join(root, name), src)
            own = concept(rel)
            if own not in RANK:
                breaches.append(f"{rel}: in no layer (add {own} to LAYERS in {sys.argv[0]} and to README)")
                continue
            with open(os.path.join(src, rel), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = concept(m.group(1))
                    where = f"{rel}:{number}: includes {m.group(1)}"
                    if rel in LEAVES:
                        breaches.append(f"{where}, but the record's header includes nothing of the project")
                    elif target not in RANK:
                        breaches.append(f"{where}, which is in no layer")
                    elif target == own:
                        continue
                    elif RANK[target] > RANK[own]:
                        breaches.append(f"{where}: {LAYERS[RANK[target]][0]} is above {LAYERS[RANK[own]][0]}")
                    elif RANK[target] == RANK[own] == STAGE:
                        breaches.append(f"{where}: a stage includes no other stage")
    for b in breaches:
        print(b)
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
