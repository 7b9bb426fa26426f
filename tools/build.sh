#!/usr/bin/env bash
# Configures and builds one preset (default: "default"), after the page's
# third-party files are in place.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
# Compiler cache keyed by paths relative to the checkout, so clones and
# build folders share objects.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
if [ -x tools/build-frontend.sh ]; then bash tools/build-frontend.sh; fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
