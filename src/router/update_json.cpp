/*
 * Copies the update record and the download's byte counts into JSON objects, without testing the
 * values or leaving keys out, so an answer with a `check_error` still carries the other nine keys
 * for its reader.
 */
#include "router/update_json.hpp"

namespace kestrum {

Json update_info_json(const UpdateInfo& info) {
  Json out = Json::object();
  out["has_update"] = info.has_update;
  out["latest_version"] = info.latest_version;
  out["release_date_unix"] = info.release_date_unix;
  out["download_url"] = info.download_url;
  out["is_forced"] = info.is_forced;
  out["days_remaining"] = info.days_remaining;
  out["notes"] = info.notes;
  out["pre_downloaded"] = info.pre_downloaded;
  out["check_error"] = info.check_error;
  out["last_checked"] = info.last_checked;
  return out;
}

Json update_progress_json(std::uint64_t received, std::uint64_t total) {
  Json out = Json::object();
  out["received"] = received;
  out["total"] = total;
  return out;
}

}  // namespace kestrum
