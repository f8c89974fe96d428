#!/usr/bin/env bash
# Installs what is missing, builds what running needs (the program, its window
# module and the text-recognition helper, no tests) and starts Kelvo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh kelvo kelvo_window kelvo_ocr
exec build/kelvo "$@"
