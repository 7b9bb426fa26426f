// Session records: one JSON file per practice session in HISTORY_DIR, with the
// conversation, the number of rounds and a running score capped at 10.
//
// Files are written whole through a temporary file and a rename, so a record
// on disk is always either the previous content or the new one.
#pragma once

#include "backend/clock.h"
#include "backend/json_text.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavrix {

// Usable as a single file-name component: not empty, not "." or "..", no
// "/", "\", ":" and no control character (U+0000..U+001F, U+007F).
bool is_valid_session_id(std::string_view id);

// The heuristic score of one turn: 0.5 outside parent mode (only the text
// "parent" is parent mode); in parent mode from the last user text's length
// in code points and six keywords. In parent mode it throws when a message met
// on the walk back from the end is not an object with a "role", or when the
// last user message's "content" is not text (missing, null, a number, but
// also an array or object: the score is defined on text only).
double estimate_round_score(const Json& messages, const Json& mode);

// Listing order of record file names: true when `a` lists before `b`. Names
// compare code point by code point; on Windows, whose file names ignore letter
// case, they compare in lower case (lists_before_ignoring_case).
bool lists_before(std::string_view a, std::string_view b);

// The case-ignoring order: both names lower-cased, then compared code point by
// code point. Lower-casing covers ASCII, Latin-1, Latin Extended-A, Greek,
// Cyrillic and the full-width Latin letters; other characters compare as they are.
bool lists_before_ignoring_case(std::string_view a, std::string_view b);

class RecordStore {
 public:
  RecordStore(std::filesystem::path history_dir, std::shared_ptr<Clock> clock);

  const std::filesystem::path& history_dir() const { return history_dir_; }
  std::filesystem::path record_path(std::string_view session_id) const;

  // Records one successful turn. Every failure is thrown (std::exception with
  // a description) and leaves the file as it was.
  void save_history(const std::string& session_id, const Json& mode, const Json& parent_type,
                    const Json& difficulty, const Json& messages, const Json& result,
                    const Json& user_name = "") const;

  // Up to `limit` session summaries, names in listing order. Throws when a
  // file it opens cannot be read or parsed or holds no object.
  std::vector<Json> list_summaries(std::int64_t limit) const;

  // The parsed record, or nothing for an id that fails the rule or has no
  // file. Throws when the file cannot be read or parsed.
  std::optional<Json> read_record(std::string_view session_id) const;

 private:
  std::filesystem::path history_dir_;
  std::shared_ptr<Clock> clock_;
};

// Paths from and to UTF-8 text, whatever the platform's native encoding.
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_text(const std::filesystem::path& path);

// Reads a whole file as UTF-8 JSON text (no byte-order mark) and parses it.
Json read_json_file(const std::filesystem::path& path);

// Writes text to a file whole: temporary file in the same folder, flush and
// fsync, rename over the target, fsync the folder. The temporary file's name
// starts with "." and does not end in ".json", so listings never see it. On
// failure up to the rename the target keeps its previous content and the
// temporary file is removed; a failure to sync the folder after the rename is
// still thrown, with the new content in place.
void write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace zavrix
