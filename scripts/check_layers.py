#!/usr/bin/env python3
"""Checks that Kelvo's floors point down only, and that every program links what
it includes and nothing more.

The rules, from docs/ARCHITECTURE.md:
  * every top-level folder with C or C++ sources has a floor (or is one of the
    folders that stand outside the floors: tests, benchmarks, the page);
  * a file on a floor includes files of its own folder or of folders on a lower
    floor, never of a folder beside it or above it;
  * a library links only libraries on lower floors, and no two libraries link
    each other, directly or through others;
  * every target (library, program, test program) links, directly or through its
    libraries, the library of every file its sources include;
  * a target links no library of the floors that none of its includes needs:
    a test links only what it exercises.

Every include is resolved to a path the way the compiler would ("x" beside the
including file first, then the source root; <x> from the source root), so
"../app/kelvo.h", <app/kelvo.h> and "text/../app/kelvo.h" all count as app/.

Usage: check_layers.py SOURCE_DIR TARGETS_FILE
TARGETS_FILE holds one target a line, as cmake/layering.cmake writes it:
  name kind: linked targets | sources relative to SOURCE_DIR
where kind is library, interface or program. Prints every violation and exits 1
when there is one.
"""
import os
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
# Folders beside the floors: they may include any floor, and the link check
# alone governs them.
OUTSIDE_FLOORS = {"tests", "bench", "ui", "docs", "scripts", "cmake", "packaging", "icons", "build",
                  "node_modules"}
# The libraries of the floors, the ones a target must not link without need.
FLOOR_LIBRARIES = {f"kelvo_{folder}" for folder in FLOORS}

SOURCE_SUFFIXES = {".h", ".hh", ".hpp", ".hxx", ".inl", ".ipp", ".tpp", ".tcc", ".inc",
                   ".c", ".cc", ".cpp", ".cxx", ".m", ".mm"}
DIRECTIVE = re.compile(r'^[ \t]*#[ \t]*(?:include_next|include|import)\b[ \t]*([^\n]*)', re.M)
WRITTEN = re.compile(r'"([^"\n]+)"|<([^>\n]+)>')
# An include the check cannot read (a macro) stands for itself in the list.
COMPUTED = "?"


def is_source(path):
    return path.suffix in SOURCE_SUFFIXES and path.is_file()


def resolve_include(source_dir, including, written, quoted):
    """The path, relative to the source root, that an include names; None for a
    header from outside the tree (the standard library, system headers)."""
    candidates = []
    if quoted:
        candidates.append(os.path.normpath(os.path.join(os.path.dirname(including), written)))
    candidates.append(os.path.normpath(written))
    for rel in candidates:
        if not rel.startswith("..") and (source_dir / rel).is_file():
            return rel
    # A header that does not exist (yet) still counts when it names a folder of
    # the tree, as the compiler would find it there once it does.
    rel = candidates[-1]
    if not rel.startswith("..") and "/" in rel and (rel.split("/")[0] in FLOORS or (source_dir / rel.split("/")[0]).is_dir()):
        return rel
    return None


def includes_of(source_dir, rel):
    """The paths a file includes. Every directive counts, commented out or not:
    the check would rather see one too many than miss one."""
    text = (source_dir / rel).read_text(encoding="utf-8", errors="replace")
    found = []
    for rest in DIRECTIVE.findall(text):
        written = WRITTEN.match(rest)
        if not written:
            found.append(COMPUTED + rest.strip())
            continue
        quoted, angled = written.groups()
        target = resolve_include(source_dir, rel, quoted or angled, bool(quoted))
        if target:
            found.append(target)
    return found


def top_folder(rel):
    return rel.split("/")[0] if "/" in rel else None


def is_build_dir(path):
    return (path / "CMakeCache.txt").exists()


def floor_files(source_dir):
    for folder in FLOORS:
        root = source_dir / folder
        if root.is_dir():
            for path in sorted(root.rglob("*")):
                if is_source(path):
                    yield path.relative_to(source_dir).as_posix()


def unplaced_folders(source_dir):
    """Top-level folders with sources that have no floor."""
    found = []
    for entry in sorted(source_dir.iterdir()):
        if not entry.is_dir() or entry.name.startswith(".") or entry.name in FLOORS:
            continue
        if entry.name in OUTSIDE_FLOORS or is_build_dir(entry):
            continue
        if any(is_source(p) for p in entry.rglob("*")):
            found.append(f"{entry.name}/ holds sources but has no floor (scripts/check_layers.py, docs/ARCHITECTURE.md)")
    return found


def include_violations(source_dir, includes):
    found = []
    for rel in floor_files(source_dir):
        folder = top_folder(rel)
        for target in includes(rel):
            if target.startswith(COMPUTED):
                found.append(f"{rel} includes {target[1:]!r}, a name the check cannot follow; write the path")
                continue
            other = top_folder(target)
            if other == folder:
                continue
            if other not in FLOORS:
                if other is None or other in OUTSIDE_FLOORS:
                    found.append(f"{rel} includes {target}, which is on no floor")
                else:
                    found.append(f"{rel} includes {target}, in {other}/, which has no floor")
                continue
            if FLOORS[other] >= FLOORS[folder]:
                where = "beside" if FLOORS[other] == FLOORS[folder] else "above"
                found.append(f"{rel} includes {other}/, a folder {where} {folder}/")
    return found


class Targets:
    def __init__(self, targets_file):
        self.kind, self.links, self.sources = {}, {}, {}
        for line in Path(targets_file).read_text(encoding="utf-8").splitlines():
            if ":" not in line or line.lstrip().startswith("#"):
                continue
            head, rest = line.split(":", 1)
            name, kind = (head.split() + ["library"])[:2]
            links, _, sources = rest.partition("|")
            self.kind[name] = kind
            self.links[name] = links.split()
            self.sources[name] = sources.split()
        # Only links to targets of the build count.
        for name in self.links:
            self.links[name] = [d for d in self.links[name] if d in self.kind]
        self.owners_of_source = {}
        for name, sources in self.sources.items():
            for source in sources:
                self.owners_of_source.setdefault(source, set()).add(name)

    def reach(self, name):
        """Every target `name` links, directly or through others (not itself)."""
        seen, stack = set(), list(self.links.get(name, []))
        while stack:
            dep = stack.pop()
            if dep not in seen:
                seen.add(dep)
                stack.extend(self.links.get(dep, []))
        seen.discard(name)
        return seen

    def owners(self, rel):
        """The targets a file belongs to: those that compile it, or for a header
        those that compile the source of the same name beside it, or else the
        libraries that compile anything in its floor folder or the nearest folder
        above it (outside the floors a lone header belongs to nobody)."""
        if rel in self.owners_of_source:
            return self.owners_of_source[rel]
        stem = os.path.splitext(rel)[0]
        for suffix in (".cpp", ".cc", ".cxx", ".c", ".mm"):
            if stem + suffix in self.owners_of_source:
                return self.owners_of_source[stem + suffix]
        folder = os.path.dirname(rel) if top_folder(rel) in FLOORS else ""
        while folder:
            libs = {t for s, ts in self.owners_of_source.items() if os.path.dirname(s) == folder
                    for t in ts if self.kind[t] == "library"}
            if libs:
                return libs
            folder = os.path.dirname(folder)
        return set()

    def folder_of(self, name):
        """The floor folder of a library's sources; None for programs and
        libraries outside the floors."""
        folders = {top_folder(s) for s in self.sources.get(name, [])} & set(FLOORS)
        if self.kind[name] != "library" or not folders:
            return None
        return min(folders, key=FLOORS.get)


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


def upward_links(targets):
    found = []
    for name in sorted(targets.links):
        folder = targets.folder_of(name)
        if folder is None:
            continue
        for dep in targets.links[name]:
            other = targets.folder_of(dep)
            if other is not None and other != folder and FLOORS[other] >= FLOORS[folder]:
                where = "beside" if FLOORS[other] == FLOORS[folder] else "above"
                found.append(f"{name} links {dep}, a library {where} it")
    return found


def link_violations(source_dir, targets, includes):
    found = []
    for name in sorted(targets.kind):
        reach = targets.reach(name) | {name}
        files = list(targets.sources[name])
        # A library answers for the headers of its folder as well.
        if targets.kind[name] == "library":
            files += [rel for rel in floor_files(source_dir)
                      if rel not in targets.owners_of_source and name in targets.owners(rel)]
        needed = set()
        # Headers of the target's own (a test's helpers) are followed into.
        pending, seen = list(files), set(files)
        while pending:
            rel = pending.pop()
            if not (source_dir / rel).is_file():
                continue
            for target in includes(rel):
                if target.startswith(COMPUTED):
                    continue
                owners = targets.owners(target)
                if name in owners:
                    if target not in seen:
                        seen.add(target)
                        pending.append(target)
                    continue
                if not owners:
                    continue
                if owners & reach:
                    for owner in owners & reach:
                        needed |= targets.reach(owner) | {owner}
                    continue
                wanted = " or ".join(sorted(owners))
                found.append(f"{name}: {rel} includes {target}, but {name} does not link {wanted}")
        unused = sorted((targets.reach(name) & FLOOR_LIBRARIES) - needed - {name})
        if unused and targets.kind[name] != "interface":
            found.append(f"{name} links {', '.join(unused)} but includes nothing of {'it' if len(unused) == 1 else 'them'}")
    return found


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    source_dir, targets_file = Path(argv[1]).resolve(), argv[2]
    cache = {}

    def includes(rel):
        if rel not in cache:
            cache[rel] = includes_of(source_dir, rel)
        return cache[rel]

    targets = Targets(targets_file)
    problems = unplaced_folders(source_dir)
    problems += include_violations(source_dir, includes)
    problems += upward_links(targets)
    problems += [f"libraries link each other: {cycle}" for cycle in link_cycles(targets.links)]
    problems += link_violations(source_dir, targets, includes)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
