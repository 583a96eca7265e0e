#!/usr/bin/env bash
# Cross-builds for 64-bit Windows with mingw-w64 and runs the tests under
# wine:
#   scripts/build-windows.sh [--dir DIR] [--no-test] [--package] [--target T]...
# Installs the cross compiler and wine first when missing (idempotent, as
# scripts/install-deps.sh). Builds what stands on Windows so far (see the
# top-level CMakeLists.txt) with its tests; each test program runs as one
# test, so wine starts once per program. --package then makes the
# installer (skarvel-VERSION-windows-x64.exe in DIR) with NSIS.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
dir=build-windows
test=1
package=0
targets=()
while (($#)); do
  case "$1" in
    --dir) dir="$2"; shift ;;
    --no-test) test=0 ;;
    --package) package=1 ;;
    --target) targets+=(--target "$2"); shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64 libstb-dev libboost-dev nlohmann-json3-dev libgtest-dev
  cmake ninja-build ccache)
((package)) && PACKAGES+=(nsis)
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}" >&2
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# No debug information: nothing here reads it, and it costs a third of the
# build's time.
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DSKARVEL_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
cmake --build "$dir" "${targets[@]}"
if ((package)); then
  cmake --build "$dir" --target package_contents
  (cd "$dir" && cpack -G NSIS >/dev/null && ls "$PWD"/skarvel-*-windows-x64.exe)
fi
((test)) || exit 0

# A wine prefix of the build's own, and one wine server kept for the whole
# run (a cold start costs seconds, a warm one a tenth of that).
export WINEPREFIX="$PWD/$dir/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
# (A server already running for this prefix serves the run as well.)
wineserver -p || true
trap 'wineserver -k || true' EXIT
[[ -f "$WINEPREFIX/system.reg" ]] || wineboot -i >/dev/null 2>&1
# Wine's own services start with the first program and stay with the
# server: start them here, away from ctest's output pipes, which they would
# otherwise hold open until the test's time-out.
wine cmd /c exit >/dev/null 2>&1 || true
# Wine ships no Arial: the label tests draw with DejaVu Sans Bold in its
# place in the system's font folder.
fonts="$WINEPREFIX/drive_c/windows/Fonts"
if [[ ! -f "$fonts/arialbd.ttf" && -f /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf ]]; then
  mkdir -p "$fonts"
  cp /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf "$fonts/arialbd.ttf"
fi
ctest --test-dir "$dir" --output-on-failure
