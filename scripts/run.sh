#!/usr/bin/env bash
# Installs what is missing, builds, and opens Lumivex.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
if [ ! -x build/lumivex ]; then
  echo "Built the core library and tests; the desktop window is not built yet."
  exit 0
fi
if [ "$(id -u)" -eq 0 ]; then
  # Chromium's sandbox refuses to run as root.
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
exec build/lumivex
