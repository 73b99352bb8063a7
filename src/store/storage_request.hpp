#pragma once
// A change of the page store as the page posts it:
//   {"key": k, "value": text|null, "expected"?: text|null}
// "value" null removes the key. With "expected", the change is made only
// while the key still holds that text (null: while it is absent); otherwise
// it is answered {"ok": false, "value": what the key holds now}, so that the
// page can make its change again on that (two tabs editing one stored list
// keep both their edits).
#include <chrono>
#include <optional>
#include <string>

#include "router/json.hpp"
#include "store/page_storage.hpp"

namespace kestrum {

struct StorageAnswer {
  int status = 200;
  std::string body;  // JSON
};

// Binds `body` (none: not a JSON object) and makes the change: 200
// {"ok":true}, or {"ok":false,"value"} for a key that no longer holds what
// was expected; 400 for a bad key or value, 413 past the quota, 500 when the
// file could not be written.
// Refused (500) when its turn has not come by `by` (see PageStorage::set).
StorageAnswer change_storage(PageStorage& storage, const Json* body,
                             std::optional<std::chrono::steady_clock::time_point> by = std::nullopt);

}  // namespace kestrum
