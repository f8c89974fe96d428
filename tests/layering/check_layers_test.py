#!/usr/bin/env python3
"""Runs the layering check on small made-up trees: a clean one must pass, and each
kind of fault must fail with a line that names it."""
import subprocess
import sys
import tempfile
from pathlib import Path

CHECKER = sys.argv[1]

CLEAN_FILES = {
    "text/utf8.h": "#pragma once\n",
    "base/home.h": '#include "text/utf8.h"\n',
    "tools/access.cpp": '#include "base/home.h"\n#include "tools/access.h"\n#include <string>\n',
    "agent/turn.cpp": '#include "tools/access.h"\n#include "extensions/skills.h"\n',
    "app/shell/window.cpp": '#include "agent/turn.h"\n',
}
CLEAN_LINKS = "kelvo_base: kelvo_text\nkelvo_tools: kelvo_base\nkelvo_agent: kelvo_tools kelvo_base\n"

CASES = [
    # (name, extra files, links, expected line fragments; empty: must pass)
    ("clean tree", {}, CLEAN_LINKS, []),
    ("ground floor reaching up", {"base/events.h": '#include "app/kelvo.h"\n'}, CLEAN_LINKS,
     ["base/events.h includes app/, a folder above base/"]),
    ("module in a subfolder reaching up", {"tools/ocr/ocr.cpp": '#include "agent/turn.h"\n'}, CLEAN_LINKS,
     ["tools/ocr/ocr.cpp includes agent/, a folder above tools/"]),
    ("folders beside each other", {"tools/dispatch.cpp": '# include "extensions/mcp_client.h"\n'}, CLEAN_LINKS,
     ["tools/dispatch.cpp includes extensions/, a folder beside tools/"]),
    ("two libraries linking each other", {}, CLEAN_LINKS + "kelvo_extensions: kelvo_tools\nkelvo_tools: kelvo_extensions\n",
     ["libraries link each other: kelvo_extensions -> kelvo_tools -> kelvo_extensions"]),
    ("a cycle through a third library", {},
     "kelvo_a: kelvo_b\nkelvo_b: kelvo_c\nkelvo_c: kelvo_a\n",
     ["libraries link each other: kelvo_a -> kelvo_b -> kelvo_c -> kelvo_a"]),
]

failures = []
for name, extra, links, expected in CASES:
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        for rel, body in {**CLEAN_FILES, **extra}.items():
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(body, encoding="utf-8")
        (root / "links.txt").write_text(links, encoding="utf-8")
        run = subprocess.run([sys.executable, CHECKER, str(root), str(root / "links.txt")],
                             capture_output=True, text=True)
        if expected:
            if run.returncode != 1:
                failures.append(f"{name}: expected exit 1, got {run.returncode}")
            for fragment in expected:
                if fragment not in run.stdout:
                    failures.append(f"{name}: missing {fragment!r} in {run.stdout!r}")
        elif run.returncode != 0 or run.stdout:
            failures.append(f"{name}: expected a pass, got {run.returncode} {run.stdout!r}")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
