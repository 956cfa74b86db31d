#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing VexaAPI needs.
# Safe to run again: packages already present are skipped by apt-get.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config python3
  libspdlog-dev libfmt-dev libusb-1.0-0-dev libudev-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev
  umockdev libumockdev-dev dfu-util
  fwupd gcab libgcab-dev
  zlib1g-dev ccache lld
  libcpp-httplib-dev
  chromium chromium-driver python3-selenium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
