#!/usr/bin/env bash
# The soak run, apart from the test suite: mixed load at a steady rate against
# the real program (session listings, details, chat turns through an instant
# fake chat proxy, exports) for ten minutes by default. Prints resident memory
# and open descriptors every 5 s, latency per kind and a verdict: no failed
# request, memory and descriptors flat. It takes 127.0.0.1:8750.
# Usage: tools/soak.sh [seconds] [requests per second]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target zavrix-soak zavrix-service
exec build/tests/zavrix-soak "${1:-600}" "${2:-40}"
