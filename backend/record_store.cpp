// Placeholder until the record store lands.
#include "backend/record_store.h"

#include <stdexcept>

namespace zavrix {

RecordStore::RecordStore(std::filesystem::path history_dir, std::shared_ptr<Clock> clock)
    : history_dir_(std::move(history_dir)), clock_(std::move(clock)) {}

}  // namespace zavrix
