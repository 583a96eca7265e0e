#!/usr/bin/env bash
# Writes pictures of the desktop editor's pages (library, editor with a clip
# selected and POIs set, render dialog during a render) into docs/screenshots
# from the generated demo library, in an Xvfb window with the real media
# backend. Run it again whenever the look changes.
#   scripts/screenshots.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
demo="$PWD/build/demo-library"
scripts/make-demo-library.sh "$demo"
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
chmod 700 "$XDG_RUNTIME_DIR"
# A private settings and cache home, so the user's own settings stay untouched.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  xvfb-run -a -s "-screen 0 1600x1000x24" build/editor/editor_screenshots "$demo" docs/screenshots
