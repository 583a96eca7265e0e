#!/usr/bin/env bash
# Builds the Debian package, installs it with apt, and checks the installed
# programs the way a user meets them; the package is removed again at the
# end, also when a check fails.
#   scripts/package-check.sh [--dir BUILD]   (default: build)
# Checks: the installed skarvel-editor's self-test under Xvfb reports
# window_visible, multimedia_available, drive_import and frozen true; the
# installed skarvel-video serves a generated games library behind a password
# and answers the library page and a game's editor page from its installed
# files.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
if [[ "${1:-}" == "--dir" ]]; then dir="$2"; fi
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
start=$SECONDS

scripts/install-deps.sh
for tool in curl dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "package-check: needs $tool" >&2; exit 1; }
done
scripts/build.sh --dir "$dir"
rm -f "$dir"/skarvel_*.deb
cmake --build "$dir" --target package >/dev/null
deb=$(ls "$dir"/skarvel_*.deb)
echo "package-check: $deb, $(du -k "$deb" | cut -f1) KiB"

work=$(mktemp -d)
service_pid=""
cleanup() {
  if [[ -n "$service_pid" ]]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get purge -y -qq skarvel >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package-check: FAILED: $*" >&2; exit 1; }

DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "./$deb" >/dev/null
[[ $(command -v skarvel-editor) == /usr/bin/skarvel-editor ]] || fail "skarvel-editor is not on PATH"
for f in /usr/bin/skarvel-video /usr/bin/skarvel-proxy /usr/bin/skarvel-drive-sync \
  /usr/share/applications/skarvel-editor.desktop /usr/share/skarvel/static/index.html \
  /usr/share/icons/hicolor/256x256/apps/skarvel-editor.png \
  /usr/share/icons/hicolor/scalable/apps/skarvel-editor.svg \
  /usr/lib/systemd/system/skarvel-video@.service; do
  [[ -e "$f" ]] || fail "$f is not installed"
done

scripts/make-demo-library.sh "$work/games"

# The desktop editor, started as installed.
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
report="$work/report.json"
status=0
(cd "$work" && SKARVEL_GAMES_DIR="$work/games" timeout 120 \
  xvfb-run -a -s "-screen 0 1600x1000x24" skarvel-editor --self-test "$report") \
  >"$work/editor.log" 2>&1 || status=$?
[[ -f "$report" ]] || { cat "$work/editor.log" >&2; fail "the self-test wrote no report (status $status)"; }
cat "$report"
for key in window_visible multimedia_available drive_import frozen; do
  grep -q "^  \"$key\": true,\?$" "$report" || fail "the self-test did not report $key true"
done
[[ $status -eq 0 ]] || fail "the self-test ended with status $status"

# The service, run as its systemd unit runs it: a games library behind the
# password. Where possible the source tree's browser files are hidden, so
# only the installed ones can answer.
password=$(head -c 12 /dev/urandom | base64)
printf '%s\n' "$password" >"$work/password"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null || echo 18473)
run=()
if [[ -z "$SUDO" ]] && unshare -m true 2>/dev/null; then
  run=(unshare -m sh -c 'mount -t tmpfs none "$0" && exec "$@"' "$PWD/service/static")
fi
"${run[@]}" skarvel-video --library "$work/games" --host 127.0.0.1 --port "$port" \
  --password-file "$work/password" >"$work/service.log" 2>&1 &
service_pid=$!
url="http://127.0.0.1:$port"
for _ in $(seq 50); do
  curl -s -o /dev/null "$url/library" && break
  sleep 0.2
done
# Answers are read whole before they are searched (grep -q would cut a
# long page short and fail curl).
get() { curl -s -u "any:$password" "$@"; }
[[ $(curl -s -o /dev/null -w '%{http_code}' "$url/library") == 401 ]] || fail "the library page answered without the password"
page=$(get "$url/library")
[[ $page == *'/static/library.js?v='* ]] || { cat "$work/service.log" >&2; fail "no library page"; }
page=$(get -X POST -H 'Content-Type: application/json' -d '{"game": "game_20260912_1830"}' \
  "$url/library/api/open")
[[ $page == *'"ok":true'* ]] || fail "the service did not open the game: $page"
page=$(get "$url/")
[[ $page == *'/static/app.js?v='* ]] || fail "no editor page"
[[ $(get -o /dev/null -w '%{http_code}' "$url/static/app.js") == 200 ]] || fail "no editor script"
echo "package-check: passed in $((SECONDS - start)) s"
