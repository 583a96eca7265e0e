#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Idempotent: packages already present are skipped, and apt is not touched
# at all when nothing is missing.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config ccache dpkg-dev
  nlohmann-json3-dev libcpp-httplib-dev libboost-dev libstb-dev
  libcurl4-openssl-dev libssl-dev libgtest-dev libgmock-dev libcli11-dev
  libfmt-dev ffmpeg fonts-dejavu-core
  qt6-base-dev qt6-multimedia-dev libqt6multimediawidgets6
  xvfb xauth gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
)
# Extra tools for the test suite only (fuzzers, browser tests, and the
# desktop editor driven through the X server's input under Xvfb).
if [[ "${1:-}" == "--test" ]]; then
  PACKAGES+=(clang libclang-rt-14-dev chromium wrk nginx-light)
  PACKAGES+=(python3 python3-xlib xdotool)
  # A FAT file system mounted in user space (renders on a stick without hard links).
  PACKAGES+=(dosfstools fusefat)
fi
# Extra tools for the packaging check (scripts/package-check.sh): a clean
# Debian root, containers to run it in, and the unit checker.
if [[ "${1:-}" == "--package" ]]; then
  PACKAGES+=(mmdebstrap systemd systemd-container curl)
fi

# The browser tests run under node with npm; machines that ship their own
# node keep it, others get Debian's.
if [[ "${1:-}" == "--test" ]] && ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
