// The record export: chosen session records, under the trainee's name, in one
// JSON file. Records are only read here, never changed; export files are
// written once and never read back.
#pragma once

#include "backend/clock.h"
#include "backend/json_text.h"
#include "backend/record_store.h"

#include <filesystem>

namespace zavrix {

// Runs one export request. `body` is the parsed request body; `export_dir` is
// the folder used when the body names none. Returns the answer object
// (`status`, `path`, `filename`, `records`).
//
// Throws HttpError(400) for a `session_ids` that is not an array of texts, an
// `export_path` that is neither text nor null, and a folder that cannot be
// made ("路径无效: " + the file system's text); nothing is written then. A body
// that is no object, or a record that cannot be read or parsed, throws a plain
// std::exception (the generic 500) before any folder is made.
Json export_records(const RecordStore& store, const Json& body,
                    const std::filesystem::path& export_dir, Clock& clock);

}  // namespace zavrix
