// Session records of realistic size for the listing and export benchmarks,
// written in the service's own text form: Chinese conversations between a
// trainee and a role-played parent, from a fixed seed so every run sees the
// same data.
#pragma once

#include "backend/json_text.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace zavrix::bench {

// A conversation of `count` messages, user first, alternating with the
// assistant; user turns run 20–90 characters, the parent's 60–220.
Json conversation(std::size_t count, std::mt19937_64& rng);

// A chat request body as the page sends it: parent mode, the conversation,
// and the session id when one is given.
std::string chat_request(std::size_t messages, std::mt19937_64& rng,
                         const std::string& session_id = {});

// A model answer as the chat proxy relays it: one choice and the usage.
std::string proxy_answer(std::mt19937_64& rng);

// A text of exactly `count` Chinese characters and punctuation.
std::string chinese_text(std::size_t count, std::mt19937_64& rng);

// A UUID version 4 from the generator, in canonical lower-case form.
std::string uuid4(std::mt19937_64& rng);

// Writes `count` record files of `messages` messages each into `history_dir`
// under fresh random ids, and returns the ids. Texts rotate among a few dozen
// conversations. With `link_copies`, only those few dozen files are written
// and every further name is a hard link to one of them: the folder then holds
// a hundred thousand names without 1.4 GB of writes, while every file read
// is still a whole record of realistic size.
std::vector<std::string> write_records(const std::filesystem::path& history_dir,
                                       std::size_t count, std::size_t messages,
                                       std::uint64_t seed, bool link_copies = false);

}  // namespace zavrix::bench
