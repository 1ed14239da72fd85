#!/usr/bin/env bash
# Installs every build and test dependency on a Debian 12 machine. Safe to run again:
# packages already present and an ONNX Runtime already unpacked are left alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format
  # core libraries
  libsqlite3-dev sqlite3 libonig-dev libutf8proc-dev libtomlplusplus-dev nlohmann-json3-dev
  libcurl4-openssl-dev ca-certificates rapidjson-dev
  # document readers
  libpoppler-cpp-dev poppler-data libtag1-dev libgumbo-dev libcmark-dev libzip-dev libpugixml-dev
  ffmpeg
  # desktop shell
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libbrotli-dev
  # tests and benchmarks (the window tests run in a private X desktop)
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev poppler-utils
  xvfb xauth dbus-daemon openbox xsettingsd xdotool wmctrl x11-utils imagemagick webkit2gtk-driver fonts-noto-cjk
  # tools
  nodejs npm git curl
  # the page's Japanese text and emoji
  fonts-noto-cjk fonts-noto-color-emoji
)
# Only needed to regenerate the committed fixtures and test models (setup.sh --fixtures).
fixture_packages=(
  python3-onnx python3-numpy python3-reportlab python3-cairo python3-openpyxl python3-xlsxwriter
  python3-mutagen fonts-noto-cjk qpdf atomicparsley
)
if [ "${1:-}" = "--fixtures" ]; then
  packages+=("${fixture_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# node/npm may come from elsewhere than Debian on some machines
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs/}"); missing=("${missing[@]/npm/}")
fi
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))
if ((${#missing[@]})); then
  sudo_cmd=""
  [ "$(id -u)" = 0 ] || sudo_cmd=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get -o DPkg::Lock::Timeout=600 update -qq
  $sudo_cmd apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

"$root/scripts/fetch-onnxruntime.sh"
