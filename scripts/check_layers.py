#!/usr/bin/env python3
"""Checks that Kelvo's floors point down only.

Two rules, from docs/ARCHITECTURE.md:
  * a source file includes headers of its own folder or of folders on a lower
    floor, never of a folder beside it or above it;
  * no two libraries link each other, directly or through others.

Usage: check_layers.py SOURCE_DIR LINKS_FILE
LINKS_FILE holds one library per line, "name: dep dep ...", as the build writes it.
Prints every violation and exits 1 when there is one.
"""
import re
import sys
from pathlib import Path

# Lower number, lower floor. Folders on the same floor may not include each other.
FLOORS = {
    "text": 0,
    "base": 1,
    # The file tools record what they change in the store's change journal.
    "store": 2,
    "providers": 3, "tools": 3, "extensions": 3,
    "agent": 4,
    "app": 5,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/[^"]+"', re.M)


def include_violations(source_dir):
    found = []
    for folder, floor in FLOORS.items():
        for path in sorted((source_dir / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".hpp", ".cc"):
                continue
            for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
                if target == folder or target not in FLOORS:
                    continue
                if FLOORS[target] >= floor:
                    where = "beside" if FLOORS[target] == floor else "above"
                    found.append(f"{path.relative_to(source_dir)} includes {target}/, a folder {where} {folder}/")
    return found


def read_links(links_file):
    links = {}
    for line in Path(links_file).read_text(encoding="utf-8").splitlines():
        if ":" not in line:
            continue
        name, deps = line.split(":", 1)
        links[name.strip()] = [d for d in deps.split() if d]
    return links


def link_cycles(links):
    """Every library that can reach itself through the links, with one path that shows it."""
    found = []
    for start in sorted(links):
        stack = [(start, [start])]
        seen = set()
        while stack:
            node, path = stack.pop()
            for dep in links.get(node, []):
                if dep == start:
                    found.append(" -> ".join(path + [dep]))
                    stack.clear()
                    break
                if dep in links and dep not in seen:
                    seen.add(dep)
                    stack.append((dep, path + [dep]))
    return found


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    source_dir, links_file = Path(argv[1]), argv[2]
    problems = include_violations(source_dir)
    problems += [f"libraries link each other: {cycle}" for cycle in link_cycles(read_links(links_file))]
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
