#!/usr/bin/env bash
# Installs what is missing and builds Kelvo into build/: the targets named as
# arguments (with what they need), or everything, tests and benchmarks too.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# ccache keeps compiled files across build folders and clean clones; an empty
# launcher clears one a build folder may remember from a machine that had it.
launcher=""
if command -v ccache >/dev/null 2>&1; then
  launcher=ccache
  # Files compiled with a precompiled header are cached only with this leniency.
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher"

targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build build -j"$(nproc)" "${targets[@]}"
