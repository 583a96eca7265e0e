#!/usr/bin/env bash
# Builds the libFuzzer targets of the service's request parsers and of its
# whole request reader with clang in a build folder of their own and runs
# each for a bounded time.
#   scripts/fuzz.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
dir=build-fuzz
CXX=clang++ cmake -S . -B "$dir" -G Ninja -DSKARVEL_FUZZ=ON -DSKARVEL_TESTS=OFF -DSKARVEL_EDITOR=OFF \
  -DSKARVEL_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target range_fuzz auth_fuzz request_fuzz
for target in range_fuzz auth_fuzz request_fuzz; do
  corpus="$dir/corpus/$target"
  mkdir -p "$corpus"
  seeds="service/fuzz/corpus/$target"
  echo "== $target (${seconds}s)"
  "$dir/service/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    "$corpus" $( [[ -d "$seeds" ]] && echo "$seeds" ) 2>&1 | tail -n 12
done
