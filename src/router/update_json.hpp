#pragma once
// The update check's answer as the page reads it.
#include "router/json.hpp"
#include "update/update_records.hpp"

namespace kestrum {

Json update_info_json(const UpdateInfo& info);

}  // namespace kestrum
