#!/usr/bin/env bash
# Installs what is needed, builds, and starts the desktop editor on your
# games library ($SKARVEL_GAMES_DIR, else ~/skarvel_games). Without a
# library, a small demo library of generated clips is made in
# build/demo-library and opened instead. On a machine without a display,
# or with service options, it starts the HTTP editor service instead.
#   scripts/run.sh                      the desktop editor
#   scripts/run.sh --service [options]  the HTTP service (e.g. --port 8080)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh

library="${SKARVEL_GAMES_DIR:-}"
[[ -n "$library" ]] || library="$HOME/skarvel_games"
library="${library/#\~/$HOME}"
if [[ ! -d "$library" ]]; then
  library="$PWD/build/demo-library"
  echo "No games library at ${SKARVEL_GAMES_DIR:-~/skarvel_games}: using a demo library ($library)."
  scripts/make-demo-library.sh "$library"
fi

if [[ "${1:-}" == "--service" ]]; then
  shift
elif [[ $# -eq 0 && ( -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ) ]]; then
  exec build/editor/skarvel-editor --library "$library"
fi

port=8000
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  [[ "${args[$i]}" == "--port" && $((i + 1)) -lt ${#args[@]} ]] && port="${args[$((i + 1))]}"
done
echo "Open http://127.0.0.1:$port/ in your browser (Ctrl+C stops the service)."
exec build/service/skarvel-video --library "$library" "$@"
