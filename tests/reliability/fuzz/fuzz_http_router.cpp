// Raw bytes as HTTP requests into the real service, on one connection, with
// keep-alive and pipelining as they come. Whatever arrives, the server answers
// with well-formed HTTP/1.x responses or closes; it never crashes or hangs,
// and no answer carries a decoy file, the signing secret or the prompt key.
//
// "{HOST}" in an input stands for "127.0.0.1:PORT" of this run, so seeds can
// pass the Host check whatever port the service got.
#include "tests/reliability/fuzz/fuzz_support.h"
#include "tests/reliability/fuzz/service_harness.h"

#include <cctype>
#include <string>

using namespace zavrix::fuzz;

namespace {

std::string with_host(std::string_view input, const std::string& host) {
  std::string out;
  out.reserve(input.size() + 16);
  for (std::size_t i = 0; i < input.size();) {
    if (input.compare(i, 6, "{HOST}") == 0) {
      out += host;
      i += 6;
    } else {
      out.push_back(input[i++]);
    }
  }
  return out;
}

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// Walks the answers: each a status line, header lines, an empty line and a
// body of exactly its Content-Length (none for 1xx, and none for HEAD, which
// the walk allows when the input holds a HEAD at all).
void check_answers(std::string_view all, bool head_asked) {
  std::string_view rest = all;
  while (!rest.empty()) {
    FUZZ_CHECK(rest.starts_with("HTTP/1.1 ") || rest.starts_with("HTTP/1.0 "), all);
    FUZZ_CHECK(rest.size() >= 12 && std::isdigit(static_cast<unsigned char>(rest[9])) &&
                   std::isdigit(static_cast<unsigned char>(rest[10])) &&
                   std::isdigit(static_cast<unsigned char>(rest[11])),
               all);
    const int status = (rest[9] - '0') * 100 + (rest[10] - '0') * 10 + (rest[11] - '0');
    const std::size_t head_end = rest.find("\r\n\r\n");
    FUZZ_CHECK(head_end != std::string_view::npos, all);
    const std::string_view head = rest.substr(0, head_end + 2);
    rest.remove_prefix(head_end + 4);
    if (status < 200) continue;

    std::size_t length = 0;
    bool has_length = false;
    for (std::size_t line = head.find("\r\n") + 2; line < head.size();) {
      const std::size_t end = head.find("\r\n", line);
      const std::string_view field = head.substr(line, end - line);
      if (iequals_prefix(field, "content-length:")) {
        has_length = true;
        length = std::stoul(std::string(field.substr(15)));
      }
      line = end + 2;
    }
    FUZZ_CHECK(has_length, head);
    if (length <= rest.size() && (length == rest.size() || rest.substr(length).starts_with("HTTP/1."))) {
      rest.remove_prefix(length);
    } else {
      // Only an answer to HEAD leaves its body out; the next answer, if
      // any, starts right here.
      FUZZ_CHECK(head_asked, all);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ServiceHarness& harness = ServiceHarness::instance();
  const std::string request =
      with_host(as_text(data, size), "127.0.0.1:" + std::to_string(harness.port()));
  const std::string answer = harness.exchange(request);
  check_answers(answer, request.find("HEAD") != std::string::npos);
  check_nothing_leaked(request, answer);
  return 0;
}
