#!/usr/bin/env bash
# Installs what is missing, builds, and starts Zavrix from the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh run
bash tools/build.sh default
if [ -x build/zavrix ]; then
  exec build/zavrix
fi
exec build/zavrix-service
