/*
 * Implements the session record store and its helpers. save_history loads an existing record or
 * builds a new one, replaces its messages with the page's conversation plus the reply, adds one
 * round, adds a heuristic turn score capped at 10, and writes the file through
 * write_file_atomically. list_summaries collects the ".json" names in the history folder and sorts
 * them by lists_before, greatest first, opening only the first `limit`. read_record checks the id
 * before building a path. The UTF-8 decoder and lower-caser exist only for the case-ignoring order
 * used on Windows. Paths pass through u8string, so names are UTF-8 on every platform.
 */
#include "backend/record_store.h"

#include "backend/uuid.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#ifdef _WIN32
#define NOMINMAX
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zavrix {
namespace fs = std::filesystem;

// Building from std::u8string makes the path read the bytes as UTF-8 rather than in the native
// narrow encoding.
fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_text(const fs::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

namespace {


// Counts every byte that is not a continuation byte (10xxxxxx), which is the code point count for
// valid UTF-8; "é" is two bytes and counts 1.
std::size_t code_point_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Decodes UTF-8; a byte that starts no valid sequence stands for itself in
// U+DC80..U+DCFF, so every name decodes and distinct names stay distinct.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      extra = -1;
    }
    // All continuation bytes must lie inside the text: a lead byte 0xE4 at index 0 of a two-byte
    // string gives 0+2<2, false.
    bool ok = extra > 0 && i + static_cast<std::size_t>(extra) < s.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms (C0 80 yields 0, below min 0x80), values past U+10FFFF and
    // surrogates; excluding real surrogates keeps the U+DC80..U+DCFF escapes from colliding with
    // decoded text.
    if (ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(cp);
      i += static_cast<std::size_t>(extra) + 1;
    } else {
      // Only the offending byte is escaped and decoding resumes at the next one; c is at least
      // 0x80 here, so the result lies in U+DC80..U+DCFF.
      out.push_back(0xDC00 + c);
      ++i;
    }
  }
  return out;
}

// Simple lower-case mapping of the scripts file names commonly use; U+0130
// lower-cases to two code points, as Unicode defines it.
void append_lower(std::u32string& out, char32_t c) {
  const auto in = [c](char32_t lo, char32_t hi) { return c >= lo && c <= hi; };
  // These upper-case ranges have their lower case 0x20 higher, e.g. U+00C0 to U+00E0; U+00D7 is a
  // sign and U+03A2 is unassigned, so both are skipped.
  if (in(U'A', U'Z') || (in(0xC0, 0xDE) && c != 0xD7) || (in(0x391, 0x3AB) && c != 0x3A2) ||
      in(0x410, 0x42F) || in(0xFF21, 0xFF3A)) {
    out.push_back(c + 0x20);
  } else if (in(0x400, 0x40F)) {
    // U+0400..U+040F lower-case 0x50 higher, e.g. U+0401 to U+0451.
    out.push_back(c + 0x50);
  } else if (c == 0x130) {
    out += U"i\u0307";
  } else if (c == 0x178) {
    // U+0178 falls outside the pair pattern below; its lower case is U+00FF.
    out.push_back(0xFF);
  } else if ((in(0x100, 0x137) && c % 2 == 0) || (in(0x139, 0x148) && c % 2 == 1) ||
             (in(0x14A, 0x177) && c % 2 == 0) || (in(0x179, 0x17E) && c % 2 == 1)) {
    out.push_back(c + 1);
  } else if (c == 0x386) {
    out.push_back(0x3AC);
  } else if (in(0x388, 0x38A)) {
    // Accented Greek capitals U+0388..U+038A map 0x25 higher, e.g. U+0388 to U+03AD.
    out.push_back(c + 0x25);
  } else if (c == 0x38C) {
    out.push_back(0x3CC);
  } else if (in(0x38E, 0x38F)) {
    out.push_back(c + 0x3F);
  } else {
    out.push_back(c);
  }
}

std::u32string lower_code_points(std::string_view s) {
  std::u32string out;
  for (char32_t c : decode_utf8(s)) append_lower(out, c);
  return out;
}

bool is_record_file_name(std::string_view name) {
  constexpr std::string_view suffix = ".json";
  // A name shorter than five bytes cannot end in ".json".
  if (name.size() < suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - suffix.size());
#ifdef _WIN32
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    const char c = tail[i];
    // Only ASCII letters are folded, so "A.JSON" counts as a record file on Windows.
    if ((c >= 'A' && c <= 'Z' ? c + 0x20 : c) != suffix[i]) return false;
  }
  return true;
#else
  return tail == suffix;
#endif
}

std::runtime_error record_failure(const std::string& what, const fs::path& path) {
  return std::runtime_error(what + ": " + utf8_text(path));
}

// rounds + 1, keeping the number's kind: an integer stays an integer.
Json plus_one(const Json& n) {
  if (n.is_number_unsigned()) {
    const auto v = n.get<std::uint64_t>();
    // Adding 1 to the largest uint64 would wrap to 0, so the result becomes a double instead.
    if (v == std::numeric_limits<std::uint64_t>::max()) return static_cast<double>(v) + 1.0;
    return v + 1;
  }
  if (n.is_number_integer()) {
    const auto v = n.get<std::int64_t>();
    // The largest int64 plus one overflows; as a uint64 it is exactly 9223372036854775808.
    if (v == std::numeric_limits<std::int64_t>::max()) return static_cast<std::uint64_t>(v) + 1;
    return v + 1;
  }
  return n.get<double>() + 1.0;
}

const std::array<std::string_view, 6> kKeywords = {"为什么", "您觉得", "之前",
                                                   "有没有", "如果",   "万一"};

}  // namespace

bool is_valid_session_id(std::string_view id) {
  // Bytes of 0x80 and above pass the loop below, so UTF-8 ids are allowed.
  if (id.empty() || id == "." || id == "..") return false;
  for (unsigned char c : id) {
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

double estimate_round_score(const Json& messages, const Json& mode) {
  // A non-string mode or any other text returns 0.5 before messages are looked at.
  if (!mode.is_string() || mode.get_ref<const std::string&>() != "parent") return 0.5;
  if (!messages.is_array()) throw std::runtime_error("messages are not an array");

  std::string_view last_user_text;
  // Only messages from the end back to the last user message are checked; with no user message at
  // all the text stays empty and the score is 0.3.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const Json& message = *it;
    if (!message.is_object()) throw std::runtime_error("a message is not an object");
    const auto role = message.find("role");
    if (role == message.end()) throw std::runtime_error("a message has no role");
    if (!role->is_string() || role->get_ref<const std::string&>() != "user") continue;
    const auto content = message.find("content");
    if (content == message.end() || !content->is_string()) {
      throw std::runtime_error("the last user message has no text content");
    }
    last_user_text = content->get_ref<const std::string&>();
    break;
  }

  // Added in exactly this order: the stored sums carry its rounding.
  double score = 0.3;
  // The length counts code points, not bytes: 51 Chinese characters qualify, 51 bytes of them do
  // not.
  if (code_point_length(last_user_text) > 50) score += 0.2;
  for (std::string_view keyword : kKeywords) {
    // find only tests presence, so a repeated keyword adds 0.1 once; a long text holding all six
    // sums 0.3+0.2+0.6.
    if (last_user_text.find(keyword) != std::string_view::npos) score += 0.1;
  }
  return score;
}

bool lists_before_ignoring_case(std::string_view a, std::string_view b) {
  return lower_code_points(a) < lower_code_points(b);
}

bool lists_before(std::string_view a, std::string_view b) {
#ifdef _WIN32
  return lists_before_ignoring_case(a, b);
#else
  // Byte order of UTF-8 text is its code point order (char_traits<char>
  // compares bytes as unsigned).
  return a < b;
#endif
}

RecordStore::RecordStore(std::filesystem::path history_dir, std::shared_ptr<Clock> clock)
    : history_dir_(std::move(history_dir)), clock_(std::move(clock)) {}

// No id check happens here: read_record checks first, and save_history relies on its caller.
fs::path RecordStore::record_path(std::string_view session_id) const {
  return history_dir_ / path_from_utf8(std::string(session_id) + ".json");
}

void RecordStore::save_history(const std::string& session_id, const Json& mode,
                               const Json& parent_type, const Json& difficulty,
                               const Json& messages, const Json& result,
                               const Json& user_name) const {
  const fs::path path = record_path(session_id);

  std::error_code ec;
  // A failed lookup throws instead of counting as missing, which would replace an existing record
  // with a fresh one.
  const bool exists = fs::exists(path, ec);
  if (ec) throw record_failure("cannot look up record (" + ec.message() + ")", path);

  Json record;
  if (exists) {
    // An existing record keeps its stored session_id, user, mode, parent_type and difficulty; the
    // mode argument still drives this turn's score.
    record = read_json_file(path);
    if (!record.is_object()) throw record_failure("record holds no JSON object", path);
  } else {
    record = Json::object();
    record["session_id"] = session_id;
    record["user"] = user_name;
    record["mode"] = mode;
    record["parent_type"] = parent_type;
    record["difficulty"] = difficulty;
    record["messages"] = Json::array();
    record["rounds"] = 0;
    record["score"] = 0;
    record["time"] = local_time_text(clock_->local_now());
  }

  // The reply: choices, first element, message, content.
  const Json* reply = nullptr;
  // The reply is extracted before any change, so a missing reply throws with the file untouched.
  if (result.is_object()) {
    const auto choices = result.find("choices");
    if (choices != result.end() && choices->is_array() && !choices->empty() &&
        choices->front().is_object()) {
      const Json& first = choices->front();
      const auto message = first.find("message");
      if (message != first.end() && message->is_object()) {
        const auto content = message->find("content");
        if (content != message->end()) reply = &*content;
      }
    }
  }
  if (!reply) throw std::runtime_error("the chat answer carries no reply");
  if (!messages.is_array()) throw std::runtime_error("messages are not an array");

  // The stored messages are replaced, not extended: the page's whole conversation plus this reply.
  Json conversation = messages;
  Json assistant = Json::object();
  assistant["role"] = "assistant";
  assistant["content"] = *reply;
  conversation.push_back(std::move(assistant));
  record["messages"] = std::move(conversation);

  const auto rounds = record.find("rounds");
  if (rounds == record.end() || !rounds->is_number()) {
    throw record_failure("record has no numeric rounds", path);
  }
  *rounds = plus_one(*rounds);

  record["time"] = local_time_text(clock_->local_now());

  const auto score = record.find("score");
  if (score == record.end() || !score->is_number()) {
    throw record_failure("record has no numeric score", path);
  }
  // The turn score sees the page's messages without the new assistant reply.
  const double sum = score->get<double>() + estimate_round_score(messages, mode);
  // E.g. 9.8 plus 0.5 gives 10.3, stored as the integer 10.
  if (sum < 10) {
    *score = sum;
  } else {
    *score = 10;  // the cap is the integer 10
  }

  write_file_atomically(path, to_indented_text(record));
}

std::vector<Json> RecordStore::list_summaries(std::int64_t limit) const {
  std::vector<Json> summaries;
  if (limit <= 0) return summaries;

  std::vector<std::string> names;
  // The iterator throws if the history folder cannot be opened.
  for (const fs::directory_entry& entry : fs::directory_iterator(history_dir_)) {
    std::error_code ec;
    // An entry whose type cannot be read is skipped rather than failing the listing.
    if (!entry.is_regular_file(ec)) continue;
    std::string name = utf8_text(entry.path().filename());
    if (is_record_file_name(name)) names.push_back(std::move(name));
  }
  // Only the first `limit` names in listing order are ever opened, so only
  // they need ordering.
  const auto shown = static_cast<std::size_t>(
      std::min<std::int64_t>(limit, static_cast<std::int64_t>(names.size())));
  std::partial_sort(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(shown), names.end(),
                    [](const std::string& a, const std::string& b) { return lists_before(b, a); });
  names.resize(shown);

  // Fallbacks for members a record lacks: null for the texts describing the session, 0 for the
  // numbers, "" for time.
  static const std::pair<const char*, Json> kMembers[] = {
      {"session_id", nullptr}, {"mode", nullptr}, {"parent_type", nullptr},
      {"difficulty", nullptr}, {"rounds", 0},     {"score", 0},
      {"time", ""},
  };
  for (const std::string& name : names) {
    // Checked before opening: files past the limit are never read.
    if (static_cast<std::int64_t>(summaries.size()) >= limit) break;
    const fs::path path = history_dir_ / path_from_utf8(name);
    const Json record = read_json_file(path);
    if (!record.is_object()) throw record_failure("record holds no JSON object", path);
    Json summary = Json::object();
    for (const auto& [key, fallback] : kMembers) {
      const auto found = record.find(key);
      summary[key] = found != record.end() ? *found : fallback;
    }
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

std::optional<Json> RecordStore::read_record(std::string_view session_id) const {
  if (!is_valid_session_id(session_id)) return std::nullopt;
  const fs::path path = record_path(session_id);
  // A name the file system cannot even look up (too long, say) names no record.
  std::error_code ec;
  // A lookup error returns false here and so gives nothing.
  if (!fs::exists(path, ec)) return std::nullopt;
  return read_json_file(path);
}

Json read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw record_failure("cannot open", path);
  // Binary mode keeps the bytes as stored, with no newline translation.
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw record_failure("cannot read", path);
  return parse_json(text);
}

#ifdef _WIN32

void write_file_atomically(const fs::path& path, std::string_view text) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // The random part keeps concurrent writers on distinct temporary names; CREATE_NEW refuses a
  // name that exists.
  const fs::path temp = dir / (L"." + path.filename().wstring() + L"." +
                               fs::path(new_uuid4_hex()).wstring() + L".tmp");
  const auto fail = [&](const std::string& what) {
    // The error code is read before DeleteFileW can overwrite it.
    const DWORD code = GetLastError();
    DeleteFileW(temp.c_str());
    throw std::system_error(static_cast<int>(code), std::system_category(),
                            what + ": " + utf8_text(path));
  };
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "cannot create temporary file for " + utf8_text(path));
  }
  std::size_t done = 0;
  while (done < text.size()) {
    // WriteFile takes a DWORD length, so the text is written in chunks of at most 1 GiB; short
    // writes advance by `written`.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, text.data() + done, chunk, &written, nullptr)) {
      CloseHandle(file);
      fail("cannot write");
    }
    done += written;
  }
  if (!FlushFileBuffers(file)) {
    CloseHandle(file);
    fail("cannot flush");
  }
  if (!CloseHandle(file)) fail("cannot close");
  if (!MoveFileExW(temp.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    fail("cannot replace");
  }
}

#else

namespace {

[[noreturn]] void throw_errno(int error, const std::string& what, const fs::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + utf8_text(path));
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view text) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // A leading "." and a suffix other than ".json": listings never see it.
  const fs::path temp = dir / ("." + path.filename().string() + "." + new_uuid4_hex() + ".tmp");

  // O_EXCL refuses an existing name; the mode 0666 is reduced by the process umask.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno(errno, "cannot create temporary file for", path);

  const auto fail = [&](int error, const char* what, bool close_fd) {
    if (close_fd) ::close(fd);
    ::unlink(temp.c_str());
    throw_errno(error, what, path);
  };

  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // A write interrupted by a signal is retried; a short write continues from `done`.
      if (errno == EINTR) continue;
      fail(errno, "cannot write", true);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno, "cannot sync", true);
  // The descriptor is gone after close, even on failure, so it is not closed again.
  if (::close(fd) != 0) fail(errno, "cannot close", false);
  // The temporary file sits in the target's folder, so rename replaces the target in one step on
  // the same file system.
  if (::rename(temp.c_str(), path.c_str()) != 0) fail(errno, "cannot replace", false);

  // The rename itself lasts only once the folder is on disk.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on, failures leave the new content in place; nothing is rolled back.
  if (dir_fd < 0) throw_errno(errno, "cannot open folder of", path);
  const int synced = ::fsync(dir_fd);
  // errno is saved before close can change it.
  const int sync_error = errno;
  ::close(dir_fd);
  if (synced != 0) throw_errno(sync_error, "cannot sync folder of", path);
}

#endif

}  // namespace zavrix
