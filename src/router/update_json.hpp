#pragma once
// The update check's answer as the page reads it.
#include <cstdint>

#include "router/json.hpp"
#include "update/update_records.hpp"

namespace kestrum {

Json update_info_json(const UpdateInfo& info);

// The payload of one "update-progress" event: bytes received and the
// announced size (0 while not known).
Json update_progress_json(std::uint64_t received, std::uint64_t total);

}  // namespace kestrum
