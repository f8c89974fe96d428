#!/usr/bin/env bash
# Time from a clean clone (dependencies installed) to a program that can start:
# the build run.sh does (the program, its window module and the ocr helper)
# against the build test.sh does (everything, tests and benchmarks too). Both
# start cold, in fresh build folders of one fresh clone, with the compiler cache
# off, one right after the other, so they meet the same machine load; the ratio
# is what counts. Given a git revision, the full build of that revision is timed
# too, in its own clone, as the floor the program-only build is compared with.
#
#   bench/compile/build_time.sh [BASELINE_REVISION]
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
baseline="${1:-}"
work="$(mktemp -d "${TMPDIR:-/tmp}/kelvo-build-time.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export CCACHE_DISABLE=1
jobs="$(nproc)"

# Seconds (with tenths) that a configure and a build of the given targets take.
timed_build() {
  local source="$1" build="$2"
  shift 2
  local targets=()
  for target in "$@"; do targets+=(--target "$target"); done
  local start end
  start="$(date +%s.%N)"
  cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release >"$build.log" 2>&1
  cmake --build "$build" -j"$jobs" "${targets[@]}" >>"$build.log" 2>&1 || {
    tail -20 "$build.log" >&2
    return 1
  }
  end="$(date +%s.%N)"
  echo "$start $end" | awk '{printf "%.1f", $2 - $1}'
}

# The committed state of this checkout, as a clone would have it.
git clone -q --no-checkout "$repo" "$work/clone"
git -C "$work/clone" checkout -q "$(git -C "$repo" rev-parse HEAD)"
program=$(timed_build "$work/clone" "$work/program" kelvo kelvo_window kelvo_ocr)
echo "program only (run.sh):   ${program} s"
everything=$(timed_build "$work/clone" "$work/everything")
echo "everything (test.sh):    ${everything} s"
echo "program / everything:    $(echo "$program $everything" | awk '{printf "%.2f", $1 / $2}')"
if [ -n "$baseline" ]; then
  git clone -q --no-checkout "$repo" "$work/baseline"
  git -C "$work/baseline" checkout -q "$baseline"
  before=$(timed_build "$work/baseline" "$work/baseline-build")
  echo "everything at $baseline: ${before} s"
  echo "program / everything at $baseline: $(echo "$program $before" | awk '{printf "%.2f", $1 / $2}')"
fi
echo "($jobs jobs; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
