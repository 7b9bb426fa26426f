// A clock that answers a script of readings, so tests can fix record and
// export times. After the script runs out it keeps answering the last reading.
#pragma once

#include "backend/clock.h"

#include <deque>
#include <mutex>

namespace zavrix::testing {

inline LocalTime at(int hour, int minute, int second, int microsecond = 0) {
  LocalTime t;
  t.year = 2024;
  t.month = 5;
  t.day = 6;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.microsecond = microsecond;
  return t;
}

class ScriptedClock final : public Clock {
 public:
  // Readings are taken by the service thread while the test thread scripts.
  void then(LocalTime t) {
    std::lock_guard lock(mutex_);
    script_.push_back(t);
  }

  LocalTime local_now() override {
    std::lock_guard lock(mutex_);
    ++readings_;
    if (!script_.empty()) {
      last_ = script_.front();
      script_.pop_front();
    }
    return last_;
  }

  std::int64_t unix_seconds() override { return 1714989600; }

  int readings() const {
    std::lock_guard lock(mutex_);
    return readings_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<LocalTime> script_;
  LocalTime last_ = at(9, 0, 0);
  int readings_ = 0;
};

}  // namespace zavrix::testing
