/*
 * Generates repeatable test data for the service: Chinese text built from two phrase lists, chat
 * request bodies, a chat-completion answer, and history record files. Everything draws from the
 * caller's mt19937_64, so the same seed gives the same output. write_records renders 48 record
 * templates once, then writes each file's new UUID into a copy of one of them, or hard-links
 * earlier files when link_copies is set.
 */
#include "bench/records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace zavrix::bench {
namespace fs = std::filesystem;

namespace {

// Lines a trainee and a parent say in a sales conversation about a summer
// course after the junior-high final exam.
const char* const kTraineePhrases[] = {
    "您好，我是学校的课程顾问，想了解一下孩子这次中考的情况",
    "您觉得孩子目前最薄弱的科目是哪一门",
    "之前有没有给孩子报过类似的暑期衔接班",
    "如果高一开学跟不上进度，孩子的压力会很大",
    "我们的老师都有十年以上的教学经验",
    "万一效果不理想，我们支持第一周无理由退费",
    "为什么很多家长会选择在暑假提前预习高中数学",
    "这个班是小班授课，每班不超过十二个人",
    "您看孩子平时周末的时间安排得过来吗",
    "我可以先给孩子安排一次免费的试听课",
    "很多和您孩子情况类似的同学，上完课成绩都提高了不少",
    "价格方面我们现在有早鸟优惠，可以再减五百元",
};

const char* const kParentPhrases[] = {
    "孩子这次考得一般，数学只有九十多分，我们也挺着急的",
    "你们这个课到底有什么不一样，外面的机构都说自己好",
    "之前报过一个班，花了不少钱，效果一点都不明显",
    "我得先和孩子爸爸商量一下，这么大的事情不能马上决定",
    "价格是不是太贵了，我朋友家孩子报的班便宜一半",
    "孩子自己不太愿意暑假还去上课，说想好好休息一下",
    "老师是固定的吗，会不会中途换人",
    "如果上了课成绩还是没有提高，你们怎么负责",
    "时间安排上我们还要考虑孩子的游泳课和钢琴课",
    "你说的这些我都理解，但是我还是有点不放心",
    "能不能先让孩子试听一次，看看他喜不喜欢",
    "我听说高一的物理特别难，你们有物理的课程吗",
};

const char* const kPunctuation[] = {"，", "。", "？", "！"};

// Both bounds are inclusive.
std::size_t pick(std::mt19937_64& rng, std::size_t lo, std::size_t hi) {
  return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
}

// Appends code points of `phrases` until `count` code points are written.
std::string text_of(std::size_t count, const char* const* phrases, std::size_t n,
                    std::mt19937_64& rng) {
  std::string out;
  std::size_t written = 0;
  // Each random phrase is followed by one punctuation mark, and the last phrase is cut on a code
  // point boundary. With count 5, only the first five characters of the first phrase are kept.
  while (written < count) {
    std::string_view phrase = phrases[pick(rng, 0, n - 1)];
    std::string piece(phrase);
    piece += kPunctuation[pick(rng, 0, 3)];
    for (std::size_t i = 0; i < piece.size() && written < count;) {
      const unsigned char c = static_cast<unsigned char>(piece[i]);
      // The UTF-8 lead byte gives the sequence length. Every character in these lists takes three
      // bytes.
      const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      out.append(piece, i, len);
      i += len;
      ++written;
    }
  }
  return out;
}

Json message(const char* role, std::string content) {
  Json m = Json::object();
  m["role"] = role;
  m["content"] = std::move(content);
  return m;
}

}  // namespace

std::string chinese_text(std::size_t count, std::mt19937_64& rng) {
  return text_of(count, kParentPhrases, std::size(kParentPhrases), rng);
}

Json conversation(std::size_t count, std::mt19937_64& rng) {
  Json messages = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    // User messages at even indexes hold 20 to 90 code points of trainee phrases. Assistant
    // messages at odd indexes hold 60 to 220 code points of parent phrases.
    if (i % 2 == 0) {
      messages.push_back(message(
          "user", text_of(pick(rng, 20, 90), kTraineePhrases, std::size(kTraineePhrases), rng)));
    } else {
      messages.push_back(message(
          "assistant", text_of(pick(rng, 60, 220), kParentPhrases, std::size(kParentPhrases), rng)));
    }
  }
  return messages;
}

std::string chat_request(std::size_t messages, std::mt19937_64& rng,
                         const std::string& session_id) {
  Json body = Json::object();
  body["mode"] = "parent";
  body["parent_type"] = "怀疑型";
  body["difficulty"] = "中级";
  // The page sends the conversation ending with the trainee's newest message.
  body["messages"] = conversation(messages | 1, rng);
  if (!session_id.empty()) body["session_id"] = session_id;
  body["user_name"] = "张晓明";
  return to_compact_text(body);
}

std::string proxy_answer(std::mt19937_64& rng) {
  Json answer = Json::object();
  answer["id"] = "chatcmpl-" + uuid4(rng);
  answer["object"] = "chat.completion";
  answer["model"] = "deepseek-chat";
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = message("assistant", text_of(180, kParentPhrases, std::size(kParentPhrases), rng));
  choice["finish_reason"] = "stop";
  answer["choices"] = Json::array({choice});
  Json usage = Json::object();
  // Constants, not derived from the 180 code points of text.
  usage["prompt_tokens"] = 2310;
  usage["completion_tokens"] = 142;
  usage["total_tokens"] = 2452;
  answer["usage"] = usage;
  return to_compact_text(answer);
}

// Fills 32 hex digits from the low nibbles of two 64-bit draws. Digit 12 is set to 4 and digit 16
// to one of 8, 9, a or b. The digits are then grouped 8-4-4-4-12 into the 36-character UUID form.
std::string uuid4(std::mt19937_64& rng) {
  static const char digits[] = "0123456789abcdef";
  const std::uint64_t a = rng();
  const std::uint64_t b = rng();
  std::string hex;
  for (int i = 0; i < 16; ++i) hex.push_back(digits[(a >> (i * 4)) & 0xF]);
  for (int i = 0; i < 16; ++i) hex.push_back(digits[(b >> (i * 4)) & 0xF]);
  hex[12] = '4';
  hex[16] = digits[8 + (b & 0x3)];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::vector<std::string> write_records(const fs::path& history_dir, std::size_t count,
                                       std::size_t messages, std::uint64_t seed,
                                       bool link_copies) {
  std::mt19937_64 rng(seed);
  // Same length as a uuid4 result, so each record's id overwrites it in place at the offset kept
  // in id_at.
  static const std::string kPlaceholder = "00000000-0000-4000-8000-000000000000";
  constexpr std::size_t kTemplates = 48;
  std::vector<std::string> templates;
  std::vector<std::size_t> id_at;
  for (std::size_t t = 0; t < kTemplates; ++t) {
    Json record = Json::object();
    record["session_id"] = kPlaceholder;
    record["user"] = "张晓明";
    record["mode"] = "parent";
    record["parent_type"] = "怀疑型";
    record["difficulty"] = "中级";
    record["messages"] = conversation(messages, rng);
    record["rounds"] = messages / 2;
    record["score"] = messages >= 40 ? Json(10) : Json(0.8999999999999999);
    record["time"] = "2025-06-21T15:42:07.318204";
    templates.push_back(to_indented_text(record));
    id_at.push_back(templates.back().find(kPlaceholder));
  }

  std::vector<std::string> ids;
  ids.reserve(count);
  std::string text;
  std::vector<fs::path> originals;
  for (std::size_t i = 0; i < count; ++i) {
    // With 100 records, templates 0 to 3 serve three files each and the rest serve two.
    const std::size_t t = i % kTemplates;
    std::string id = uuid4(rng);
    // Once every template has a written file, later records link to that file and share its bytes,
    // including its session_id. If the link fails, a full copy is written instead.
    if (link_copies && originals.size() == kTemplates) {
      std::error_code ec;
      fs::create_hard_link(originals[t], history_dir / (id + ".json"), ec);
      if (!ec) {
        ids.push_back(std::move(id));
        continue;
      }
    }
    text = templates[t];
    text.replace(id_at[t], id.size(), id);
    const fs::path path = history_dir / (id + ".json");
    // O_TRUNC lets a file of the same name be overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) throw std::runtime_error("short write: " + path.string());
    // Only the first file written for each template becomes a link source.
    if (originals.size() < kTemplates) originals.push_back(path);
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace zavrix::bench
