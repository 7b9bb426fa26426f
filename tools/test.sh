#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh test
bash tools/build.sh default
ctest --preset default -j "$(nproc)" --timeout 600

# The same C++ suites again under AddressSanitizer and UndefinedBehaviorSanitizer
# (clang; without the desktop and browser suites), then each fuzz target for a
# bounded time from its committed seeds.
bash tools/build.sh sanitize
export UBSAN_OPTIONS=print_stacktrace=1
ctest --preset sanitize -j "$(nproc)" --timeout 900 -LE fuzz
ctest --preset sanitize -j "$(nproc)" -L fuzz
