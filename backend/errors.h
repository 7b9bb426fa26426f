// The one failure type a handler throws on purpose. The server layer turns it
// into an error answer: the status it names and {"detail": ...}. Anything else
// escaping a handler becomes the generic 500, whose body never carries the
// failure's text.
#pragma once

#include <stdexcept>
#include <string>

namespace zavrix {

class HttpError : public std::runtime_error {
 public:
  HttpError(int status, std::string detail)
      : std::runtime_error(detail), status_(status), detail_(std::move(detail)) {}

  int status() const noexcept { return status_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  int status_;
  std::string detail_;
};

}  // namespace zavrix
