// The server's log: one line per event on standard error. The program keeps no
// log of its own beyond this; secrets never reach it.
#pragma once

#include <string_view>

namespace zavrix {

enum class LogLevel { debug = 0, info = 1, warning = 2, error = 3 };

void set_log_level(LogLevel level);
bool log_enabled(LogLevel level);
void log_line(LogLevel level, std::string_view text);

}  // namespace zavrix
