#!/usr/bin/env bash
# Builds the Debian package and proves it on a clean Debian 12: installs it
# into a fresh minimal root (mmdebstrap, variant apt) where nothing of the
# build machine can stand in for a missing dependency, and checks the
# installed programs there the way a user meets them.
#   scripts/package-check.sh [--dir BUILD]   (default: build)
# Needs root (or sudo) for the containers that run the root.
#
# Checks:
# - the service unit: `systemd-analyze verify` passes and the offline
#   security rating is at most 3.0;
# - `apt-get install ./skarvel_*.deb` into the clean root, with its
#   Recommends as a user gets them;
# - the installed skarvel-editor's self-test under Xvfb reports
#   window_visible, multimedia_available, drive_import, ca_bundle_exists and
#   frozen true (xvfb and xauth are installed into the root as test tools,
#   after the package);
# - the root booted with systemd (installed as a test tool) runs the unit
#   skarvel-video@alice: refused without a password file, with an empty one
#   and as root, none of them retried; started with a password under its
#   sandbox, it serves alice's games library behind the password, opens a
#   game, answers the editor page and renders a scene preview through ffmpeg
#   into the game folder; removing the package stops it.
# The root's tarball and the downloaded packages are kept in
# ${XDG_CACHE_HOME:-~/.cache}/skarvel-ci for later runs (the tarball is made
# again when it is older than 30 days).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
if [[ "${1:-}" == "--dir" ]]; then dir="$2"; fi
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
start=$SECONDS
fail() { echo "package-check: FAILED: $*" >&2; exit 1; }
step() { echo "package-check: $* ($((SECONDS - start)) s)"; }

scripts/install-deps.sh
scripts/install-deps.sh --package
# Only what the package holds is built (the test suites are not needed).
scripts/build.sh --dir "$dir" --target package_contents
rm -f "$dir"/skarvel_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/skarvel_*.deb)
step "$deb, $(du -k "$deb" | cut -f1) KiB"

# The unit's rating needs only the file; verifying it needs the installed
# programs and is done on the root below.
unit="$dir/packaging/skarvel-video@.service"
rating=$(systemd-analyze security --offline=true --threshold=30 "$unit" 2>&1) ||
  { echo "$rating" >&2; fail "the unit rates above 3.0"; }
echo "$rating" | grep 'Overall exposure level'

work=$(mktemp -d)
root="$work/root"
boot_pid=""
cleanup() {
  if [[ -n "$boot_pid" ]]; then
    $SUDO kill "$boot_pid" 2>/dev/null || true
    wait "$boot_pid" 2>/dev/null || true
  fi
  # The containers mount nothing outside their own namespaces; never delete
  # through a mount that is somehow left.
  if grep -qF " $work" /proc/self/mountinfo; then
    echo "package-check: leaving $work, something is mounted under it" >&2
  else
    $SUDO rm -rf --one-file-system "$work"
  fi
  echo "package-check: cleaned up ($((SECONDS - start)) s)"
}
trap cleanup EXIT

cache="${XDG_CACHE_HOME:-$HOME/.cache}/skarvel-ci"
tarball="$cache/bookworm-apt.tar"
mkdir -p "$cache/apt-archives"
if [[ ! -f "$tarball" ]] || [[ -n $(find "$tarball" -mtime +30) ]]; then
  step "making a clean Debian 12 root"
  $SUDO mmdebstrap --quiet --variant=apt --format=tar bookworm "$tarball.part" \
    "deb http://deb.debian.org/debian bookworm main" \
    "deb http://deb.debian.org/debian bookworm-updates main" \
    "deb http://deb.debian.org/debian-security bookworm-security main"
  mv "$tarball.part" "$tarball"
fi
$SUDO mkdir "$root"
$SUDO tar -xf "$tarball" -C "$root"
# The root is thrown away: dpkg need not wait for each file to reach the disk.
echo force-unsafe-io | $SUDO tee "$root/etc/dpkg/dpkg.cfg.d/package-check" >/dev/null

# Every command in the root runs in a container of its own, with /proc,
# /sys and /dev of its own: nothing is mounted on the host. Downloaded
# packages are kept for later runs. Without systemd on the host there is
# no manager to register the container with.
nspawn=($SUDO systemd-nspawn --quiet --register=no -D "$root"
  --bind="$cache/apt-archives:/var/cache/apt/archives")
if [[ ! -d /run/systemd/system ]]; then nspawn+=(--keep-unit); fi
in_root() { "${nspawn[@]}" --as-pid2 --pipe "$@" </dev/null; }
apt_in_root() {
  in_root -E DEBIAN_FRONTEND=noninteractive apt-get "$@" -y -qq -o Dpkg::Use-Pty=0 >>"$work/apt.log" 2>&1 ||
    { tail -n 30 "$work/apt.log" >&2; fail "apt-get $* in the clean root"; }
}

$SUDO cp "$deb" "$root/root/skarvel.deb"
step "installing the package into the clean root"
apt_in_root update
apt_in_root install /root/skarvel.deb
[[ $(in_root sh -c 'command -v skarvel-editor') == /usr/bin/skarvel-editor ]] ||
  fail "skarvel-editor is not on PATH"
for f in /usr/bin/skarvel-video /usr/bin/skarvel-proxy /usr/bin/skarvel-drive-sync \
  /usr/share/applications/skarvel-editor.desktop /usr/share/skarvel/static/index.html \
  /usr/share/icons/hicolor/256x256/apps/skarvel-editor.png \
  /usr/share/icons/hicolor/scalable/apps/skarvel-editor.svg \
  /usr/lib/systemd/system/skarvel-video@.service /usr/libexec/skarvel/skarvel-video-check \
  /etc/ssl/certs/ca-certificates.crt /usr/bin/ffmpeg /usr/bin/xdg-open; do
  [[ -e "$root$f" ]] || fail "$f is not installed"
done
$SUDO systemd-analyze verify --root="$root" skarvel-video@alice.service ||
  fail "systemd-analyze verify rejects the installed unit"
step "installed; the unit verifies"

step "installing the test tools into the root: xvfb xauth systemd systemd-sysv"
apt_in_root install --no-install-recommends xvfb xauth systemd systemd-sysv

# The user whose games are served, with a small library of generated games.
in_root useradd --create-home --shell /bin/sh alice
scripts/make-demo-library.sh --size 160x120 "$work/games"
games="$root/home/alice/skarvel_games"
$SUDO cp -r "$work/games" "$games"
$SUDO chown -R --reference="$root/home/alice" "$games"

# The desktop editor, started as installed, as alice.
step "the installed editor's self-test under Xvfb"
status=0
in_root --user=alice --chdir=/home/alice -E XDG_RUNTIME_DIR=/tmp/runtime-alice \
  sh -c 'mkdir -m 700 "$XDG_RUNTIME_DIR" && exec timeout 120 xvfb-run -a -s "-screen 0 1600x1000x24" skarvel-editor --self-test /home/alice/report.json' \
  >"$work/editor.log" 2>&1 || status=$?
report="$root/home/alice/report.json"
$SUDO test -f "$report" || { cat "$work/editor.log" >&2; fail "the self-test wrote no report (status $status)"; }
$SUDO cat "$report" | tee "$work/report.json"
for key in window_visible multimedia_available drive_import ca_bundle_exists frozen; do
  grep -q "^  \"$key\": true,\?$" "$work/report.json" || fail "the self-test did not report $key true"
done
[[ $status -eq 0 ]] || fail "the self-test ended with status $status"

# The service as its unit runs it, in the root booted with systemd.
password=$(head -c 12 /dev/urandom | base64)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
probe="$root/probe"
$SUDO mkdir -p "$probe" "$root/etc/skarvel"
printf '%s\n' "$password" | $SUDO tee "$probe/password" >/dev/null
printf 'SKARVEL_VIDEO_HOST=127.0.0.1\nSKARVEL_VIDEO_PORT=%s\n' "$port" | $SUDO tee "$root/etc/skarvel/video.env" >/dev/null
$SUDO install -m 755 scripts/package-check-boot.sh "$root/usr/local/sbin/package-check-boot"
$SUDO tee "$root/etc/systemd/system/package-check.service" >/dev/null <<'UNIT'
[Unit]
Description=Package check of the skarvel-video unit
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/usr/local/sbin/package-check-boot
UNIT
$SUDO ln -s /etc/systemd/system/package-check.service "$root/etc/systemd/system/multi-user.target.wants/"
step "booting the root with systemd"
"${nspawn[@]}" --boot --console=pipe </dev/null >"$work/boot.log" 2>&1 &
boot_pid=$!
boot_failed() {
  $SUDO cat "$probe/log" >&2 2>/dev/null || true
  tail -n 40 "$work/boot.log" >&2
  fail "$*"
}
for _ in $(seq 300); do
  [[ -e "$probe/ready" || -e "$probe/failed" ]] && break
  kill -0 "$boot_pid" 2>/dev/null || break
  sleep 0.5
done
[[ -e "$probe/ready" ]] || boot_failed "the service did not come up under systemd"

url="http://127.0.0.1:$port"
# Answers are read whole before they are searched (grep -q would cut a
# long page short and fail curl).
get() { curl -s -u "any:$password" "$@"; }
[[ $(curl -s -o /dev/null -w '%{http_code}' "$url/library") == 401 ]] ||
  boot_failed "the library page answered without the password"
page=$(get "$url/library")
[[ $page == *'/static/library.js?v='* ]] || boot_failed "no library page"
[[ $(get -o /dev/null -w '%{http_code}' "$url/cover/game_20260912_1830") == 200 ]] ||
  boot_failed "no game cover"
$SUDO find "$root/home/alice/.cache/skarvel" -type f | grep -q . || boot_failed "no cover in alice's cache"
page=$(get -X POST -H 'Content-Type: application/json' -d '{"game": "game_20260912_1830"}' \
  "$url/library/api/open")
[[ $page == *'"ok":true'* ]] || boot_failed "the service did not open the game: $page"
page=$(get "$url/")
[[ $page == *'/static/app.js?v='* ]] || boot_failed "no editor page"
[[ $(get -o /dev/null -w '%{http_code}' "$url/static/app.js") == 200 ]] || boot_failed "no editor script"
job=$(get -X POST "$url/api/render/scene/rally_183005.mp4")
id=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["id"])' "$job" 2>/dev/null) ||
  boot_failed "no scene preview started: $job"
for _ in $(seq 240); do
  job=$(get "$url/api/job/$id")
  [[ $job == *'"status":"running"'* || $job == *'"status":"queued"'* ]] || break
  sleep 0.5
done
[[ $job == *'"status":"done"'* ]] || boot_failed "the scene preview did not render: $job"
[[ $(get -o /dev/null -w '%{http_code}' "$url/job-output/$id") == 200 ]] || boot_failed "no preview to play"
$SUDO find "$games/game_20260912_1830" -name '*.mp4' -newer "$probe/ready" | grep -q . ||
  boot_failed "no rendered file in the game folder"
step "the service serves and renders under its unit"
$SUDO touch "$probe/checked"

for _ in $(seq 120); do
  [[ -e "$probe/passed" || -e "$probe/failed" ]] && break
  sleep 0.5
done
[[ -e "$probe/passed" ]] || boot_failed "the unit's checks in the booted root"
$SUDO cat "$probe/log"
wait "$boot_pid" || true
boot_pid=""
step "passed"
