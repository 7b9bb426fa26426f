// Chat request bodies up to the signed proxy body, without the network: the
// body goes through the relay's steps before it sends (parse, defaults, id
// check, prompt, compact body text, signature). Properties:
//   - a bad id is refused with 400 and nothing else; any other refusal is a
//     plain failure (the generic 500);
//   - an accepted turn has a usable id, and its body text is compact JSON
//     (written back unchanged), has exactly messages, model, temperature and
//     max_tokens in that order, starts with the mode's system prompt and then
//     carries the page's messages unchanged, with the temperature of the mode;
//   - the body text holds no line break and no escape other than those of
//     control characters, and the signature verifies over exactly it.
#include "backend/errors.h"
#include "backend/prompts.h"
#include "backend/record_store.h"
#include "backend/routes.h"
#include "backend/sign.h"
#include "tests/reliability/fuzz/fuzz_support.h"

using namespace zavrix;
using namespace zavrix::fuzz;

namespace {

class FixedClock final : public Clock {
 public:
  LocalTime local_now() override { return {2024, 5, 6, 7, 8, 9, 0}; }
  std::int64_t unix_seconds() override { return 1714979289; }
};

const Service& service() {
  static const std::unique_ptr<Service> s = [] {
    const std::filesystem::path root = make_scratch_folder("zavrix-fuzz-chat");
    Keys keys;
    keys.hmac_secret = std::string(kSigningSecret);
    ServiceOptions options;
    options.clock = std::make_shared<FixedClock>();
    options.cloud_function_url = "http://127.0.0.1:9";
    auto made = setup_service(keys, source_layout(root), std::move(options));
    std::error_code ec;
    std::filesystem::remove_all(root, ec);  // nothing here touches files
    return made;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = as_text(data, size);
  const Service& s = service();
  ChatTurn turn;
  try {
    turn = prepare_chat_turn(s, input);
  } catch (const HttpError& e) {
    FUZZ_CHECK(e.status() == 400, e.detail());
    const Json body = parse_json(input);
    FUZZ_CHECK(body.contains("session_id"), input);
    const Json& id = body["session_id"];
    FUZZ_CHECK(!id.is_string() || !is_valid_session_id(id.get_ref<const std::string&>()), input);
    return 0;
  } catch (const std::exception&) {
    return 0;  // the generic 500
  }

  const Json request = parse_json(input);
  FUZZ_CHECK(request.is_object(), input);
  FUZZ_CHECK(is_valid_session_id(turn.session_id), turn.session_id);
  if (request.contains("session_id")) {
    FUZZ_CHECK(request["session_id"] == turn.session_id, input);
  } else {
    FUZZ_CHECK(turn.session_id.size() == 36 && turn.session_id[14] == '4', turn.session_id);
  }
  FUZZ_CHECK(turn.timestamp == 1714979289, "the timestamp is not the clock's");

  // Compact and stable: written back, the parsed body gives the same bytes.
  const Json body = parse_json(turn.body_text);
  FUZZ_CHECK(to_compact_text(body) == turn.body_text, turn.body_text);
  FUZZ_CHECK(turn.body_text.find('\n') == std::string::npos, turn.body_text);
  for (std::size_t at = turn.body_text.find("\\u"); at != std::string::npos;
       at = turn.body_text.find("\\u", at + 2)) {
    // Only control characters travel as \u escapes (and a backslash written
    // as "\\" before a 'u' is no escape at all).
    std::size_t slashes = 0;
    for (std::size_t i = at; i > 0 && turn.body_text[i - 1] == '\\'; --i) ++slashes;
    if (slashes % 2 == 1) continue;
    FUZZ_CHECK(turn.body_text.compare(at + 2, 3, "001") == 0 || turn.body_text.compare(at + 2, 3, "000") == 0,
               turn.body_text.substr(at, 6));
  }

  Json keys = Json::array();
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  FUZZ_CHECK(to_compact_text(keys) == R"(["messages","model","temperature","max_tokens"])", turn.body_text);
  FUZZ_CHECK(body["model"] == "deepseek-chat" && body["max_tokens"] == 1024, turn.body_text);

  const Json mode = request.contains("mode") ? request["mode"] : Json("coach");
  const bool coach = mode == "coach";
  FUZZ_CHECK(body["temperature"] == (mode == "parent" ? 0.7 : 0.3), turn.body_text);
  const Json& sent = body["messages"];
  FUZZ_CHECK(sent.is_array() && !sent.empty(), turn.body_text);
  Json system = Json::object();
  system["role"] = "system";
  system["content"] = coach ? s.prompts.COACH_PROMPT
                            : build_parent_prompt(s.prompts,
                                                  request.contains("parent_type") ? request["parent_type"] : Json("怀疑型"),
                                                  request.contains("difficulty") ? request["difficulty"] : Json("初级"));
  FUZZ_CHECK(to_compact_text(sent[0]) == to_compact_text(system), "system message");
  const Json page = request.contains("messages") ? request["messages"] : Json::array();
  FUZZ_CHECK(sent.size() == page.size() + 1, turn.body_text);
  for (std::size_t i = 0; i < page.size(); ++i) {
    FUZZ_CHECK(to_compact_text(sent[i + 1]) == to_compact_text(page[i]), "a page message changed");
  }

  FUZZ_CHECK(verify_signature_at(turn.timestamp, kSigningSecret, turn.signature, "POST", "/proxy/chat",
                                 turn.timestamp, turn.body_text),
             "the signature does not verify over the body text");
  FUZZ_CHECK(turn.signature == generate_signature(kSigningSecret, "POST", "/proxy/chat", 1714979289, turn.body_text),
             "signed with another time");
  return 0;
}
