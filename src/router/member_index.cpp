#include "router/member_index.hpp"

#include <functional>
#include <string_view>
#include <utility>

namespace kestrum {

MemberIndex::MemberIndex(Json& object)
    : members_(object.get_ref<Json::object_t&>()), positions_(0, KeyHash{&members_}, KeyEqual{&members_}) {}

std::size_t MemberIndex::KeyHash::operator()(std::size_t at) const {
  return std::hash<std::string_view>()(members->data()[at].first);
}

bool MemberIndex::KeyEqual::operator()(std::size_t a, std::size_t b) const {
  return members->data()[a].first == members->data()[b].first;
}

Json& MemberIndex::slot(std::string key) {
  if (members_.size() < kIndexedFrom) {
    for (auto& member : members_) {
      if (member.first == key) return member.second;
    }
    members_.emplace_back(std::move(key), Json());
    return members_.back().second;
  }
  if (positions_.empty()) {
    positions_.reserve(2 * kIndexedFrom);
    for (std::size_t at = 0; at < members_.size(); ++at) positions_.insert(at);
  }
  // Appended first, so that the index compares the key where it will stay.
  // (The tree type hides the list's own [] behind its keyed one: data() reaches it.)
  members_.emplace_back(std::move(key), Json());
  const auto [found, added] = positions_.insert(members_.size() - 1);
  if (added) return members_.back().second;
  members_.pop_back();
  return members_.data()[*found].second;
}

}  // namespace kestrum
