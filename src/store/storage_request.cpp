/*
 * Turns one posted JSON change into a PageStorage::set call and its outcome into a status and JSON
 * body. The members' kinds are checked first, so a malformed request never reaches the store.
 */
#include "store/storage_request.hpp"

#include <optional>
#include <string_view>

namespace kestrum {

namespace {

StorageAnswer answer(int status, Json body) {
  // Bytes that are not UTF-8 are replaced here; the default handler would throw instead.
  return {status, body.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

StorageAnswer refuse(int status, std::string_view text) { return answer(status, Json{{"error", text}}); }

// A member that is a text or null (or absent); false for any other kind.
bool read_text(const Json& body, const char* key, std::optional<std::string>& text) {
  const auto it = body.find(key);
  // Absent and null both leave `text` as none, so a request without "value" removes its key.
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  text = it->get<std::string>();
  return true;
}

}  // namespace

StorageAnswer change_storage(PageStorage& storage, const Json* body,
                             std::optional<std::chrono::steady_clock::time_point> by) {
  const auto key = body != nullptr ? body->find("key") : Json::const_iterator{};
  // The null test comes first: without a body, `key` belongs to no container and must not be
  // compared.
  if (body == nullptr || key == body->end() || !key->is_string()) {
    return refuse(400, "storage request needs a text 'key'");
  }
  std::optional<std::string> value;
  std::optional<PageStorage::Expected> expected;
  // Presence alone sets the condition: "expected": null means only while the key is absent, no
  // member means unconditionally.
  if (body->contains("expected")) expected.emplace();
  if (!read_text(*body, "value", value) || (expected && !read_text(*body, "expected", expected->value))) {
    return refuse(400, "storage values are texts");
  }
  const std::string& name = key->get_ref<const std::string&>();
  switch (storage.set(name, value, expected, by)) {
    case PageStorage::Outcome::stored: return answer(200, Json{{"ok", true}});
    case PageStorage::Outcome::bad_key: return refuse(400, "invalid storage key");
    case PageStorage::Outcome::bad_value: return refuse(400, "invalid storage value");
    case PageStorage::Outcome::over_quota: return refuse(413, "storage quota exceeded");
    case PageStorage::Outcome::write_failed: return refuse(500, "page storage could not be written");
    case PageStorage::Outcome::changed: break;
  }
  // Not an error: the page makes its change again on what is there now.
  const auto now = storage.item(name);
  // Read after set() has released its lock, so this may be newer than the value that failed the
  // comparison.
  return answer(200, Json{{"ok", false}, {"value", now ? Json(*now) : Json()}});
}

}  // namespace kestrum
