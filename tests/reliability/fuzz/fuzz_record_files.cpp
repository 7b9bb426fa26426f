// Record files of any content under save_history and the listing. The input
// is the record file's bytes, optionally followed by "\n====\n" and a turn as
// JSON ({"mode", "parent_type", "difficulty", "messages", "result",
// "user_name"}, each optional); "<none>" as the file means no file yet.
//
// Properties: a save either fails and leaves the file byte for byte as it was,
// or leaves a file in the indented text form whose rounds went up by exactly
// one, whose score is min(10, old + round score), whose other members kept
// their values and order, and whose conversation is the turn's plus the
// reply. No temporary file is ever left. The listing fails exactly when a
// record is no readable JSON object, and otherwise summarises every record.
#include "backend/record_store.h"
#include "tests/reliability/fuzz/fuzz_support.h"

#include <fstream>
#include <iterator>
#include <limits>
#include <string>

using namespace zavrix;
using namespace zavrix::fuzz;

namespace {

namespace fs = std::filesystem;

class FixedClock final : public Clock {
 public:
  LocalTime local_now() override { return {2024, 5, 6, 7, 8, 9, 123456}; }
  std::int64_t unix_seconds() override { return 1714979289; }
};

const fs::path& history_dir() {
  static const fs::path dir = [] {
    const fs::path d = make_scratch_folder("zavrix-fuzz-records");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(history_dir(), ec);
    });
    return d;
  }();
  return dir;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                static_cast<std::streamsize>(bytes.size()));
}

Json member_or(const Json& object, const char* name, Json fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(name);
  return it == object.end() ? fallback : *it;
}

std::optional<Json> parsed_object(std::string_view bytes) {
  try {
    Json value = parse_json(bytes);
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// rounds went up by exactly one, in the same kind of number where it can.
bool one_more(const Json& before, const Json& after) {
  if (before.is_number_unsigned()) {
    const auto v = before.get<std::uint64_t>();
    if (v == std::numeric_limits<std::uint64_t>::max()) return after.is_number_float();
    return after.is_number_integer() && after.get<std::uint64_t>() == v + 1;
  }
  if (before.is_number_integer()) {
    const auto v = before.get<std::int64_t>();
    if (v == std::numeric_limits<std::int64_t>::max()) {
      return after.is_number_unsigned() && after.get<std::uint64_t>() == std::uint64_t(v) + 1;
    }
    return after.is_number_integer() && after.get<std::int64_t>() == v + 1;
  }
  return after.is_number_float() && after.get<double>() == before.get<double>() + 1.0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = as_text(data, size);
  const std::size_t split = input.find("\n====\n");
  const std::string_view file_bytes = input.substr(0, split);
  const bool no_file = file_bytes == "<none>";
  Json turn = Json::object();
  if (split != std::string_view::npos) {
    try {
      turn = parse_json(input.substr(split + 6));
    } catch (const std::exception&) {
    }
  }
  const Json mode = member_or(turn, "mode", "parent");
  const Json parent_type = member_or(turn, "parent_type", "怀疑型");
  const Json difficulty = member_or(turn, "difficulty", "初级");
  const Json messages = member_or(turn, "messages", Json::parse(R"([{"role":"user","content":"为什么"}])"));
  const Json result =
      member_or(turn, "result", Json::parse(R"({"choices":[{"message":{"content":"好的"}}]})"));
  const Json user_name = member_or(turn, "user_name", "学员");

  const fs::path& dir = history_dir();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path(), ec);
  const fs::path record = dir / "s.json";
  const std::string other =
      R"({"session_id":"t","mode":"coach","rounds":1,"score":0.5,"time":"2024-01-01T00:00:00"})";
  write_bytes(dir / "t.json", other);
  if (!no_file) write_bytes(record, file_bytes);
  const std::optional<Json> before = no_file ? std::nullopt : parsed_object(file_bytes);

  RecordStore store(dir, std::make_shared<FixedClock>());
  bool saved = true;
  try {
    store.save_history("s", mode, parent_type, difficulty, messages, result, user_name);
  } catch (const std::exception&) {
    saved = false;
  }

  // Nothing but the two records: no temporary file, saved or not.
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    FUZZ_CHECK(name == "s.json" || name == "t.json", name);
    ++entries;
  }

  if (!saved) {
    if (no_file) {
      FUZZ_CHECK(entries == 1, "a failed first save left a file");
    } else {
      FUZZ_CHECK(read_bytes(record) == file_bytes, "a failed save changed the file");
    }
  } else {
    FUZZ_CHECK(no_file || before.has_value(), "a save over a file that is no JSON object");
    const std::string text = read_bytes(record);
    const Json after = parse_json(text);
    FUZZ_CHECK(after.is_object(), text);
    FUZZ_CHECK(to_indented_text(after) == text, text);

    Json expected_messages = messages;
    Json assistant = Json::object();
    assistant["role"] = "assistant";
    assistant["content"] = result["choices"][0]["message"]["content"];
    expected_messages.push_back(assistant);
    FUZZ_CHECK(after["messages"] == expected_messages, text);

    const double round_score = estimate_round_score(messages, mode);
    if (no_file) {
      Json keys = Json::array();
      for (auto it = after.begin(); it != after.end(); ++it) keys.push_back(it.key());
      FUZZ_CHECK(to_compact_text(keys) ==
                     R"(["session_id","user","mode","parent_type","difficulty","messages","rounds","score","time"])",
                 text);
      FUZZ_CHECK(after["session_id"] == "s" && after["user"] == user_name && after["mode"] == mode &&
                     after["parent_type"] == parent_type && after["difficulty"] == difficulty,
                 text);
      FUZZ_CHECK(after["rounds"] == 1, text);
      FUZZ_CHECK(after["score"] == round_score, text);
    } else {
      // Members keep their order and values; messages and time are added at
      // the end when the file lacked them.
      auto a = after.begin();
      for (auto b = before->begin(); b != before->end(); ++b, ++a) {
        FUZZ_CHECK(a != after.end() && a.key() == b.key(), text);
        if (b.key() != "messages" && b.key() != "rounds" && b.key() != "score" && b.key() != "time") {
          FUZZ_CHECK(a.value() == b.value(), b.key());
        }
      }
      for (; a != after.end(); ++a) {
        FUZZ_CHECK((a.key() == "messages" && !before->contains("messages")) ||
                       (a.key() == "time" && !before->contains("time")),
                   a.key());
      }
      FUZZ_CHECK(one_more((*before)["rounds"], after["rounds"]), text);
      const double sum = (*before)["score"].get<double>() + round_score;
      if (sum < 10) {
        FUZZ_CHECK(after["score"].is_number_float() && after["score"].get<double>() == sum, text);
      } else {
        FUZZ_CHECK(after["score"].is_number_integer() && after["score"] == 10, text);
      }
    }
    FUZZ_CHECK(after["time"] == "2024-05-06T07:08:09.123456", text);
  }

  // The listing: all or nothing.
  const bool readable = no_file ? true : parsed_object(read_bytes(record)).has_value();
  std::vector<Json> summaries;
  bool listed = true;
  try {
    summaries = store.list_summaries(20);
  } catch (const std::exception&) {
    listed = false;
  }
  const bool has_record = !no_file || saved;
  FUZZ_CHECK(listed == (readable || !has_record), "the listing failed for readable records, or did not fail");
  if (listed) {
    FUZZ_CHECK(summaries.size() == (has_record ? 2u : 1u), "a record is missing from the listing");
    for (const Json& summary : summaries) {
      Json keys = Json::array();
      for (auto it = summary.begin(); it != summary.end(); ++it) keys.push_back(it.key());
      FUZZ_CHECK(to_compact_text(keys) ==
                     R"(["session_id","mode","parent_type","difficulty","rounds","score","time"])",
                 to_compact_text(summary));
    }
    FUZZ_CHECK(summaries.front()["session_id"] == "t", "listing order: t.json before s.json");
    if (has_record) {
      const std::optional<Json> detail = store.read_record("s");
      FUZZ_CHECK(detail && *detail == parse_json(read_bytes(record)), "detail differs from the file");
    }
  }
  return 0;
}
