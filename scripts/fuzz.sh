#!/usr/bin/env bash
# The fuzz targets (tests/fuzz): built with clang, libFuzzer and the address and
# undefined-behaviour sanitizers into build-fuzz/, apart from the main build.
#
#   scripts/fuzz.sh build                 build every target
#   scripts/fuzz.sh run NAME [SECONDS]    run one over its seed corpus (default 4 s);
#                                         exits 77 when the fuzz build is missing
#   scripts/fuzz.sh long [SECONDS]        build, then run every target that long
#                                         (default 600 s each), new finds kept in
#                                         build-fuzz/corpus/NAME
#
# A crash leaves its input as build-fuzz/crash-NAME-*; copy it into
# tests/fuzz/corpus/NAME/ and fix the reader: the short run then replays it on
# every test run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out="$root/build-fuzz"

# Debian 12's clang 14 lacks C++23; clang 16 is there. Its libstdc++ <expected>
# asks for the C++20 concepts level that clang 16 implements but does not yet
# announce, hence the macro below.
cxx=clang++-16
cc=clang-16

build() {
  launcher=""
  command -v ccache >/dev/null 2>&1 && launcher=ccache
  local flags="-g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
  flags="$flags -Wno-macro-redefined -D__cpp_concepts=202002L"
  cmake -S "$root" -B "$out" -DKELVO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  # The targets on the lower floors first: each is usable as soon as it is linked.
  local targets=()
  for name in sse_reader chat_stream anthropic_stream html_text shell_classifier rules_json http_events \
    mcp_messages mcp_json skill_md stored_files bridge_line session_offsets; do
    targets+=(--target "fuzz_$name")
  done
  cmake --build "$out" -j"$(nproc)" "${targets[@]}"
}

run() {
  local name=$1 seconds=${2:-4} keep=${3:-}
  local binary="$out/tests/fuzz/fuzz_$name"
  if [ ! -x "$binary" ]; then
    echo "fuzz_$name is not built (scripts/fuzz.sh build); skipped"
    exit 77
  fi
  local seeds="$root/tests/fuzz/corpus/$name"
  # libFuzzer adds what it finds to the first folder: never the committed
  # seeds. A long run keeps its finds in build-fuzz/, a short one throws them away.
  local found
  if [ -n "$keep" ]; then
    found="$out/corpus/$name"
    mkdir -p "$found"
  else
    found=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-fuzz-$name-XXXXXX")
    trap "rm -rf '$found'" EXIT
  fi
  local dirs=("$found")
  [ -d "$seeds" ] && dirs+=("$seeds")
  # Every seed is replayed first (a crash found once stays a regular test), then
  # new inputs for the rest of the time. Small inputs keep each run quick.
  "$binary" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$out/crash-$name-" -print_final_stats=1 "${dirs[@]}"
}

case "${1:-}" in
  build) build ;;
  run) run "${2:?target name}" "${3:-4}" ;;
  long)
    build
    for src in tests/fuzz/*_fuzz.cpp; do
      name=$(basename "$src" _fuzz.cpp)
      run "$name" "${2:-600}" keep
    done
    ;;
  *) sed -n '2,16p' "$0"; exit 2 ;;
esac
