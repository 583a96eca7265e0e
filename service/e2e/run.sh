#!/usr/bin/env bash
# Browser tests of the editor served by a built skarvel-video.
#   service/e2e/run.sh PATH/TO/skarvel-video
# Installs the pinned browser driver on first use (and again only when the
# lock file changes), then runs the browser test with node's test runner.
set -euo pipefail
if (($# != 1)); then
  echo "usage: $0 PATH/TO/skarvel-video" >&2
  exit 2
fi
SKARVEL_VIDEO_BIN=$(realpath "$1")
export SKARVEL_VIDEO_BIN
cd "$(dirname "$0")"

stamp=node_modules/.installed-lock
if ! cmp -s package-lock.json "$stamp" 2>/dev/null; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
  cp package-lock.json "$stamp"
fi

exec node --test --test-concurrency=1 editor.test.mjs
