#!/usr/bin/env bash
# Installs every package Lumivex needs to build, run and test on Debian 12.
# Safe to run again: it installs only what is missing. Needs root (or sudo).
set -euo pipefail
cd "$(dirname "$0")/.."

# Build and run.
packages=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libgl-dev
  nlohmann-json3-dev
  openssh-client curl
  qtkeychain-qt6-dev  # API keys live in the keychain (Secret Service, KWallet)
  dpkg-dev  # dpkg-shlibdeps, which computes the Debian package's dependencies
)
# Tests: unit tests, the SSH and Docker test hosts, the application under Xvfb.
packages+=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server docker.io busybox-static iproute2 net-tools procps
  xvfb xauth x11-utils xdotool python3 desktop-file-utils
  openbox  # a window manager, for a page test that minimizes the window
  zsh fish  # login shells a server user may have, which hand every script to sh
  gnome-keyring libsecret-tools dbus  # a real Secret Service for the keychain tests
)
# The sanitizer build and the fuzz targets: clang with its ASan, UBSan and
# libFuzzer run-time libraries.
packages+=(clang libclang-rt-14-dev)
# Node.js drives the page tests; use the machine's own when it has one.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Page tests drive the running application with puppeteer-core (pinned by the lock file).
if [ -f tests/page/package.json ] && [ ! -d tests/page/node_modules ]; then
  (cd tests/page && npm ci --no-audit --no-fund)
fi

# Libraries built into the page (uPlot for the GPU charts) and the bundler that
# builds the page's modules (esbuild), each pinned by its lock file; cmake
# compiles the page and the libraries' files into the executable's resources.
for dir in ui/vendor ui/build; do
  if [ ! -f "$dir/node_modules/.package-lock.json" ] ||
     [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund)
  fi
done
