/*
 * Builds an export document from chosen session records and writes it indented to one file.
 * Request members are checked first, then the header and each found record are gathered in memory,
 * and only after that is the target folder made and the text handed to write_file_atomically, so a
 * refused request writes nothing. export_record copies a fixed set of record fields, putting a
 * default in place of each absent one.
 */
#include "backend/record_export.h"

#include "backend/errors.h"
#include "backend/keys.h"

#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace zavrix {
namespace fs = std::filesystem;

namespace {


// Member `key` of the body, or `fallback` when the body lacks it.
Json member_or(const Json& body, const char* key, Json fallback) {
  const auto found = body.find(key);
  // Presence decides, not type: a member that is present but null is kept as null.
  return found != body.end() ? *found : std::move(fallback);
}

Json export_record(const std::string& session_id, const Json& record) {
  Json out = Json::object();
  out["type"] = "roleplay";
  out["session_id"] = session_id;
  // Each entry pairs a record field with the value written when the record lacks it; mode,
  // parent_type and difficulty fall back to null.
  static const std::pair<const char*, Json> kCopied[] = {
      {"mode", nullptr},         {"parent_type", nullptr}, {"difficulty", nullptr},
      {"rounds", 0},             {"score", 0},             {"messages", Json::array()},
      {"feedback", ""},          {"time", ""},
  };
  for (const auto& [key, fallback] : kCopied) out[key] = member_or(record, key, fallback);
  return out;
}

}  // namespace

Json export_records(const RecordStore& store, const Json& body, const fs::path& export_dir,
                    Clock& clock) {
  if (!body.is_object()) throw std::runtime_error("export request body is not an object");

  // A body without session_ids exports an empty records array, and the file is still written.
  const Json session_ids = member_or(body, "session_ids", Json::array());
  if (!session_ids.is_array()) throw HttpError(400, "session_ids 必须是会话 ID 的数组");
  for (const Json& id : session_ids) {
    if (!id.is_string()) throw HttpError(400, "session_ids 中的每个会话 ID 都必须是文本");
  }
  // An absent member gives the empty text, which, like null, keeps export_dir as the folder.
  const Json export_path = member_or(body, "export_path", "");
  if (!export_path.is_string() && !export_path.is_null()) {
    throw HttpError(400, "export_path 必须是文本或 null");
  }
  const Json user = member_or(body, "user_name", "未知学员");

  // Read once, before any record is read.
  Json document = Json::object();
  document["zavrix_version"] = VERSION;
  document["export_time"] = local_time_text(clock.local_now());
  document["user"] = user;
  document["records"] = Json::array();

  Json& records = document["records"];
  for (const Json& id : session_ids) {
    const std::string& session_id = id.get_ref<const std::string&>();
    // Bad ids and ids without a record are skipped without a trace.
    std::optional<Json> record = store.read_record(session_id);
    if (!record) continue;
    if (!record->is_object()) {
      throw std::runtime_error("record holds no JSON object: " + session_id);
    }
    records.push_back(export_record(session_id, *record));
  }

  const std::string filename = "zavrix_export_" + compact_stamp(clock.local_now()) + ".json";

  fs::path folder = export_dir;
  if (export_path.is_string() && !export_path.get_ref<const std::string&>().empty()) {
    folder = path_from_utf8(export_path.get_ref<const std::string&>());
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw HttpError(400, "路径无效: " + ec.message());
  }

  // make_preferred turns separators into the platform's own, so the returned path shows
  // backslashes on Windows.
  const fs::path path = (folder / path_from_utf8(filename)).make_preferred();
  write_file_atomically(path, to_indented_text(document));

  Json answer = Json::object();
  answer["status"] = "ok";
  answer["path"] = utf8_text(path);
  answer["filename"] = filename;
  // Counts exported records, not requested ids; skipped ids add nothing.
  answer["records"] = records.size();
  return answer;
}

}  // namespace zavrix
