#!/usr/bin/env bash
# Installs what the benchmarks need, builds the service and the bench driver
# (RelWithDebInfo, in build-bench/), runs every section and prints one table.
# Loopback only, bounded loops; about five minutes on a 2-core machine.
# Figures only: the run never fails on a number.
#
# Usage: bash bench/run.sh [--quick] [--only start,load,history,relay,concurrency,export,speech]
# Environment: BENCH_BUILD_DIR (default build-bench), BENCH_MARKDOWN (also
# write the table as Markdown to that file).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BENCH_BUILD_DIR:-build-bench}"

bash tools/install-deps.sh bench
cmake --preset default -B "$build_dir" -DZAVRIX_BUILD_TESTS=OFF -DZAVRIX_BUILD_DESKTOP=OFF >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target zavrix-service zavrix-bench

echo "machine: $(nproc) cores; $(uptime)"
args=(--service "$build_dir/zavrix-service" --wrk-script bench/wrk_report.lua
      --wrk "$(command -v wrk)" --nginx "$(command -v nginx || echo /usr/sbin/nginx)")
if [ -n "${BENCH_MARKDOWN:-}" ]; then args+=(--markdown "$BENCH_MARKDOWN"); fi
"$build_dir/bench/zavrix-bench" "${args[@]}" "$@"
echo "machine after: $(uptime)"
