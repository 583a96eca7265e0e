#!/usr/bin/env bash
# Configures and builds into a build folder (default: build).
#   scripts/build.sh [--sanitize] [--dir DIR] [--target T]... [extra cmake -D options]
# Builds everything unless targets are named.
set -euo pipefail
cd "$(dirname "$0")/.."
# Lets ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
dir=build
args=()
targets=()
while (($#)); do
  case "$1" in
    --sanitize) args+=(-DSKARVEL_SANITIZE=ON); dir=build-asan ;;
    --dir) dir="$2"; shift ;;
    --target) targets+=(--target "$2"); shift ;;
    *) args+=("$1") ;;
  esac
  shift
done
cmake -S . -B "$dir" -G Ninja -DSKARVEL_WERROR=ON "${args[@]}" >/dev/null
cmake --build "$dir" "${targets[@]}"
