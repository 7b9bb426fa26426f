// Session ids and static paths: no path built from one ever leaves its
// folder. The input is one id or path, tried
//   - against the session id rule and the record path it gives,
//   - as the id of a detail request (percent-encoded, so every byte arrives),
//   - as the one id of an export,
//   - as a path below /static/, once percent-encoded and once as raw as the
//     request line allows (so '%' and '.' sequences reach the decoder).
// A detail answer may only be a record of the history folder under exactly
// that id, an export may only count such a record, and a static answer may
// only be a file inside the front end; decoys wait everywhere else.
#include "backend/clock.h"
#include "backend/record_export.h"
#include "tests/reliability/fuzz/fuzz_support.h"
#include "tests/reliability/fuzz/service_harness.h"

#include <string>

using namespace zavrix;
using namespace zavrix::fuzz;

namespace {

namespace fs = std::filesystem;

bool follows_id_rule(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (unsigned char c : id) {
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

int status_of(std::string_view answer) {
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.")) return 0;
  return std::stoi(std::string(answer.substr(9, 3)));
}

std::string_view body_of(std::string_view answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string_view{} : answer.substr(end + 4);
}

std::string get(const ServiceHarness& harness, const std::string& target) {
  return harness.exchange("GET " + target + " HTTP/1.1\r\n" + harness.host_header() +
                          "Connection: close\r\n\r\n");
}

// Bytes a request target may carry as they are; the rest percent-encoded.
std::string raw_where_possible(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c > 0x20 && c < 0x7F && c != '?' && c != '#') {
      out.push_back(static_cast<char>(c));
    } else {
      out += percent_encode_all(std::string_view(reinterpret_cast<const char*>(&c), 1));
    }
  }
  return out;
}

void check_static_answer(const ServiceHarness& harness, const std::string& sent,
                         const std::string& answer) {
  check_nothing_leaked(sent, answer);
  const int status = status_of(answer);
  if (status != 200) {
    // Not found, or a request head too long for the parser (no answer at all).
    FUZZ_CHECK(status == 404 || (status == 0 && sent.size() > 6000), answer);
    return;
  }
  const std::string_view body = body_of(answer);
  bool known = false;
  for (const auto& [name, content] : harness.frontend_files()) known = known || body == content;
  FUZZ_CHECK(known, answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ServiceHarness& harness = ServiceHarness::instance();
  const std::string input(as_text(data, size));
  const RecordStore& store = *harness.service().records;

  // The rule, and the one file name it lets an id make.
  const bool valid = is_valid_session_id(input);
  FUZZ_CHECK(valid == follows_id_rule(input), input);
  if (valid) {
    const fs::path path = store.record_path(input);
    FUZZ_CHECK(path.parent_path() == store.history_dir(), path.string());
    FUZZ_CHECK(path.filename() == fs::path(std::u8string(input.begin(), input.end()) + u8".json"),
               path.string());
  }

  // Detail.
  const auto known_record = harness.records().find(input);
  const bool is_known = known_record != harness.records().end();
  {
    const std::string target = "/api/history/" + percent_encode_all(input);
    const std::string answer = get(harness, target);
    check_nothing_leaked(input, answer);
    const int status = status_of(answer);
    if (status == 200) {
      FUZZ_CHECK(is_known && valid, answer);
      FUZZ_CHECK(body_of(answer) == to_compact_text(parse_json(known_record->second)), answer);
    } else if (status == 0) {
      // Only a request head above the server's limit goes unanswered.
      FUZZ_CHECK(target.size() > 6000, target);
    } else {
      FUZZ_CHECK(status == 404, answer);
      FUZZ_CHECK(!is_known, answer);
    }
  }

  // Export of that one id: only a record of the history folder counts.
  {
    Json body = Json::object();
    body["session_ids"] = Json::array({input});
    Clock& clock = *harness.service().options.clock;
    const Json answer = export_records(store, body, harness.service().layout.export_dir, clock);
    FUZZ_CHECK(answer["records"] == (is_known ? 1 : 0), to_compact_text(answer));
    const fs::path written = fs::path(std::u8string(
        answer["path"].get_ref<const std::string&>().begin(),
        answer["path"].get_ref<const std::string&>().end()));
    FUZZ_CHECK(written.parent_path() == harness.service().layout.export_dir, written.string());
    std::error_code ec;
    fs::remove(written, ec);
  }

  // Static paths.
  {
    const std::string target = "/static/" + percent_encode_all(input);
    check_static_answer(harness, target, get(harness, target));
    const std::string raw = "/static/" + raw_where_possible(input);
    check_static_answer(harness, raw, get(harness, raw));
  }
  return 0;
}
