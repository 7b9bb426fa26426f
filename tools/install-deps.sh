#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need.
# Idempotent: packages already present are left alone, so a second run is quick.
# Usage: tools/install-deps.sh [run|test|bench]
set -euo pipefail
what="${1:-test}"

build_packages=(
  cmake g++ make ninja-build pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev libssl-dev nlohmann-json3-dev ca-certificates
  libwebkit2gtk-4.1-dev libgtk-3-dev
  fonts-noto-cjk fonts-inter xdg-utils
  libgl1-mesa-dri
)
test_packages=(
  libgtest-dev googletest
  xvfb openbox xdotool x11-utils imagemagick
  chromium
  clang libclang-rt-14-dev
)
# The benchmarks' load generator and the web server they measure against.
bench_packages=(
  wrk nginx
)

wanted=("${build_packages[@]}")
if [ "$what" = test ]; then wanted+=("${test_packages[@]}"); fi
if [ "$what" = bench ]; then wanted+=("${bench_packages[@]}"); fi

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Run this script as root (or install them with apt-get)." >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # The benchmarks start their own nginx on a loopback port: keep the
  # package's install step from starting a system-wide one on port 80.
  no_start=""
  if [ "$what" = bench ] && [ ! -e /usr/sbin/policy-rc.d ]; then
    no_start=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' >"$no_start"
    chmod +x "$no_start"
    trap 'rm -f "$no_start"' EXIT
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [ -n "$no_start" ]; then rm -f "$no_start"; fi
fi

# Node.js with npm builds the page's vendor folder and drives the browser tests.
# Debian's nodejs is used only when the machine has no node with npm already.
if ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends nodejs npm
fi
