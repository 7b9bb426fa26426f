// The speech client for Microsoft Edge's online read-aloud voice.
#pragma once

#include "backend/speech_client.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace zavrix {

std::shared_ptr<SpeechClient> make_edge_speech_client(
    const std::optional<std::filesystem::path>& extra_ca_file = std::nullopt);

}  // namespace zavrix
