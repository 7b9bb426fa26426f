// Signatures the proxy has already served. A signed request stays valid for
// the whole time window around its timestamp, so a captured request could be
// sent again within it; remembering each signature until its timestamp leaves
// the window refuses such replays with bounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>

namespace zavrix::proxy {

class ReplayCache {
 public:
  explicit ReplayCache(std::int64_t window_seconds) : window_(window_seconds) {}

  // True the first time `signature` is offered; false for a replay. Forgets
  // signatures whose timestamp lies more than the window behind `now`, since
  // verification refuses those anyway.
  bool first_use(const std::string& signature, std::int64_t timestamp, std::int64_t now);

  std::size_t size() const { return seen_.size(); }

 private:
  std::int64_t window_;
  std::unordered_set<std::string> seen_;
  std::multimap<std::int64_t, std::string> by_timestamp_;
};

}  // namespace zavrix::proxy
