#!/usr/bin/env bash
# Installs what is missing, builds everything (tests and benchmarks too) and
# runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
# The fuzz targets, in their own build folder; CTest runs each briefly.
bash scripts/fuzz.sh build
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 600
