// The service object: everything set up once before the server starts, and
// only read afterwards by the route handlers.
#pragma once

#include "backend/clock.h"
#include "backend/http_types.h"
#include "backend/keys.h"
#include "backend/layout.h"
#include "backend/prompts.h"
#include "backend/record_store.h"
#include "backend/speech_client.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zavrix {

// What the outside world decides, replaceable in tests. The programs keep the
// defaults.
struct ServiceOptions {
  std::chrono::milliseconds chat_timeout{30000};
  std::chrono::milliseconds update_timeout{5000};
  std::shared_ptr<Clock> clock;          // the machine's clock when empty
  std::shared_ptr<SpeechClient> speech;  // the online voice when empty
  std::filesystem::path temp_dir;        // the system's temporary folder when empty
  // The chat proxy's base URL; ZAVRIX_FC_URL or the built-in default when empty.
  std::optional<std::string> cloud_function_url;
  // An extra certificate authority for outgoing TLS, trusted in tests only.
  std::optional<std::filesystem::path> extra_ca_file;
};

struct Service {
  Keys keys;
  std::string cloud_function_url;  // CLOUD_FUNCTION_URL
  Layout layout;
  ServiceOptions options;
  PromptLibrary prompts;
  std::unique_ptr<RecordStore> records;
  RouteTable routes;
};

// Set-up, in order: prompts, CLOUD_FUNCTION_URL, data directories, routes.
// Throws std::runtime_error with a clear message when a directory cannot be made.
std::unique_ptr<Service> setup_service(const Keys& keys, const Layout& layout,
                                       ServiceOptions options = {});

}  // namespace zavrix
