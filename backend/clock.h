// The clock seam. Record times, export times and signing times come from here,
// so tests can fix them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zavrix {

// Local wall-clock time, broken down, without zone.
struct LocalTime {
  int year = 1970;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;
  int second = 0;
  int microsecond = 0;  // 0..999999
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual LocalTime local_now() = 0;
  // Whole seconds since the epoch, fraction cut off.
  virtual std::int64_t unix_seconds() = 0;
};

// The machine's clock.
std::shared_ptr<Clock> system_clock();

// YYYY-MM-DDTHH:MM:SS.ffffff, the fraction and its point left out when zero.
std::string local_time_text(const LocalTime& t);

// YYYYmmdd_HHMMSS, as export file names carry it.
std::string compact_stamp(const LocalTime& t);

}  // namespace zavrix
