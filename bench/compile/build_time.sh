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

# "WALL CPU": the seconds a configure and a build of the given targets take, on
# the clock and in processor time (user + system, compilers included); processor
# time moves less with the load other users put on the machine. Both run at the
# lowest priority, so a shared machine's other work is not slowed by them and
# the wall times are an upper bound.
timed_build() {
  local source="$1" build="$2"
  shift 2
  local targets=()
  for target in "$@"; do targets+=(--target "$target"); done
  local TIMEFORMAT='%R %U %S'
  local times
  times=$( { time {
    nice -n 19 cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release >"$build.log" 2>&1 &&
      nice -n 19 cmake --build "$build" -j"$jobs" "${targets[@]}" >>"$build.log" 2>&1
  } ; } 2>&1) || {
    tail -20 "$build.log" >&2
    return 1
  }
  echo "$times" | awk '{printf "%.1f %.1f", $1, $2 + $3}'
}

# "a/b" of the wall and the processor times of two timed builds.
ratio() { echo "$1 $2" | awk '{printf "wall %.2f, cpu %.2f", $1 / $3, $2 / $4}'; }

# The committed state of this checkout, as a clone would have it.
git clone -q --no-checkout "$repo" "$work/clone"
git -C "$work/clone" checkout -q "$(git -C "$repo" rev-parse HEAD)"
program=$(timed_build "$work/clone" "$work/program" kelvo kelvo_window kelvo_ocr)
echo "program only (run.sh):   wall, cpu seconds: $program"
everything=$(timed_build "$work/clone" "$work/everything")
echo "everything (test.sh):    wall, cpu seconds: $everything"
echo "program / everything:    $(ratio "$program" "$everything")"
if [ -n "$baseline" ]; then
  git clone -q --no-checkout "$repo" "$work/baseline"
  git -C "$work/baseline" checkout -q "$baseline"
  before=$(timed_build "$work/baseline" "$work/baseline-build")
  echo "everything at $baseline: wall, cpu seconds: $before"
  echo "program / everything at $baseline: $(ratio "$program" "$before")"
fi
echo "($jobs jobs; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
