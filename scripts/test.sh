#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test.
#   scripts/test.sh              normal build (warnings are errors)
#   scripts/test.sh --sanitize   the same suite under ASan + UBSan
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
dir=build
extra=()
ctest_args=()
if [[ "${1:-}" == "--sanitize" ]]; then
  dir=build-asan
  # The sanitizers watch the engine, Drive and service code; the desktop
  # editor's suite runs in the plain build (Qt's and GStreamer's own
  # allocations would drown the leak checker), and benchmarks are not run.
  extra=(--sanitize -DSKARVEL_EDITOR=OFF -DSKARVEL_BENCH=OFF)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # The browser tests drive Chromium against the service; the sanitizers
  # watch that same service code through the service's own tests.
  ctest_args=(-LE e2e)
fi
scripts/build.sh --dir "$dir" "${extra[@]}"
# Tests that drive Chromium or Qt need a private runtime folder.
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
chmod 700 "$XDG_RUNTIME_DIR"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "${ctest_args[@]}"
