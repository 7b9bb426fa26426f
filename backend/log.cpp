/*
 * Writes level-filtered lines to standard error; the threshold is one atomic shared by all
 * threads, starting at info.
 */
#include "backend/log.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace zavrix {
namespace {
std::atomic<int> g_level{static_cast<int>(LogLevel::info)};

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
  }
  return "INFO";
}
}  // namespace

void set_log_level(LogLevel level) { g_level.store(static_cast<int>(level)); }

// A level passes at or above the threshold, so under info a warning is written and a debug line is
// not.
bool log_enabled(LogLevel level) { return static_cast<int>(level) >= g_level.load(); }

void log_line(LogLevel level, std::string_view text) {
  if (!log_enabled(level)) return;
  std::string line;
  line.reserve(text.size() + 12);
  line.append(level_name(level)).append(":     ").append(text).push_back('\n');
  // The line is built first and written in one fwrite call, so prefix, text and newline go out
  // together.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace zavrix
