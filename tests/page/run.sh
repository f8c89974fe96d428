#!/usr/bin/env bash
# Runs the page tests in headless Chromium: all of them, or the files named (run.sh
# stream.test.mjs). Works from any directory; screenshots go to $KELVO_ARTIFACTS (default
# tests/page/artifacts). Exits non-zero when any test fails.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
artifacts="${KELVO_ARTIFACTS:-$here/artifacts}"
mkdir -p "$artifacts"
export KELVO_ARTIFACTS="$(cd "$artifacts" && pwd)"
export KELVO_CHROMIUM="${KELVO_CHROMIUM:-/usr/bin/chromium}"

if [ ! -x "$KELVO_CHROMIUM" ]; then
  echo "page tests: $KELVO_CHROMIUM not found (install Debian's chromium)" >&2
  exit 1
fi

cd "$here"
if [ ! -d node_modules/playwright-core ]; then
  npm install --no-audit --no-fund
fi

if [ $# -eq 0 ]; then set -- ./*.test.mjs; fi
exec node --test "$@"
