/*
 * Keeps the set and the timestamp multimap in step: a signature is inserted into or erased from
 * both together.
 */
#include "proxy/replay_cache.h"

namespace zavrix::proxy {

bool ReplayCache::first_use(const std::string& signature, std::int64_t timestamp,
                            std::int64_t now) {
  // Strict < keeps entries exactly window old: with window 300 and now 1300, timestamp 1000 stays.
  while (!by_timestamp_.empty() && by_timestamp_.begin()->first < now - window_) {
    seen_.erase(by_timestamp_.begin()->second);
    by_timestamp_.erase(by_timestamp_.begin());
  }
  if (!seen_.insert(signature).second) return false;
  by_timestamp_.emplace(timestamp, signature);
  return true;
}

}  // namespace zavrix::proxy
