#!/usr/bin/env bash
# The stand-in for macOS on Linux: builds the platform library and the
# engine with the portable POSIX launcher and the Linux-only names made
# unusable (platform/standin/portable_posix.h), then runs the platform tests
# (launcher, files, names, places) there.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-portable
scripts/build.sh --dir "$dir" -DSKARVEL_PORTABLE_POSIX=ON \
  --target skarvel_engine --target platform_tests --target platform_test_helper
ctest --test-dir "$dir/platform" --output-on-failure -j "$(nproc)"
