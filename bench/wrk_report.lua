-- Prints one machine-readable line after a wrk run: requests, duration,
-- latency percentiles in microseconds and the error count (non-2xx/3xx
-- answers included).
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("WRK requests=%d duration_us=%d p50_us=%d p99_us=%d errors=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.status + e.timeout))
end
