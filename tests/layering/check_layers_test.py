#!/usr/bin/env python3
"""Runs the layering check on a small made-up tree: the clean tree of
tests/layering/clean with one case of tests/layering/cases laid over it. Files of
the case replace or join the clean ones; a line of its targets.txt replaces the
clean target of the same name. The clean tree must pass; a case must fail with
exit 1 and print every line of its expected.txt.

Usage: check_layers_test.py CHECKER CLEAN_TREE CASE_DIR|clean
"""
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path


def target_lines(text):
    lines = {}
    for line in text.splitlines():
        if ":" in line and not line.startswith("#"):
            lines[line.split(":", 1)[0].split()[0]] = line
    return lines


def main(checker, clean, case):
    case = None if case == "clean" else Path(case)
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "tree"
        shutil.copytree(clean, root)
        expected = []
        if case:
            targets = target_lines((root / "targets.txt").read_text(encoding="utf-8"))
            for path in sorted(case.rglob("*")):
                rel = path.relative_to(case)
                if path.is_dir():
                    continue
                if rel.as_posix() == "expected.txt":
                    expected = [line for line in path.read_text(encoding="utf-8").splitlines() if line]
                elif rel.as_posix() == "targets.txt":
                    targets.update(target_lines(path.read_text(encoding="utf-8")))
                else:
                    (root / rel).parent.mkdir(parents=True, exist_ok=True)
                    shutil.copy(path, root / rel)
            (root / "targets.txt").write_text("\n".join(targets.values()) + "\n", encoding="utf-8")
            if not expected:
                print(f"{case.name}: expected.txt names no line the check must print")
                return 1
        run = subprocess.run([sys.executable, checker, str(root), str(root / "targets.txt")],
                             capture_output=True, text=True)
        failures = []
        if not expected and (run.returncode != 0 or run.stdout):
            failures.append(f"the clean tree must pass, got exit {run.returncode}:\n{run.stdout}{run.stderr}")
        if expected and run.returncode != 1:
            failures.append(f"expected exit 1, got {run.returncode}:\n{run.stdout}{run.stderr}")
        for line in expected:
            if line not in run.stdout:
                failures.append(f"missing {line!r} in:\n{run.stdout}")
        for failure in failures:
            print(failure)
        return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
