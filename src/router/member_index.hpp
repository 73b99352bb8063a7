#pragma once
// Filling a JSON object of many members in time linear in their number.
#include <cstddef>
#include <string>
#include <unordered_set>

#include "router/json.hpp"

namespace kestrum {

// Fills one object member by member, finding each key in constant time (the
// tree type's own lookup walks every key, so reading an object of n keys
// through it takes time in n squared). Members keep the order of their first
// appearance; a key given again has its value replaced, as the tree type's
// own parser does. The object must not be changed by other means while filled.
class MemberIndex {
 public:
  explicit MemberIndex(Json& object);
  MemberIndex(const MemberIndex&) = delete;
  MemberIndex& operator=(const MemberIndex&) = delete;

  // The value under `key`: null and last when the key is new.
  Json& slot(std::string key);

  // Below this many members the object is searched; from here on indexed.
  static constexpr std::size_t kIndexedFrom = 16;
  // Heap bytes the index takes per member, for those who count memory.
  static constexpr std::size_t kBytesPerMember = 48;

 private:
  struct KeyHash {
    const Json::object_t* members;
    std::size_t operator()(std::size_t at) const;
  };
  struct KeyEqual {
    const Json::object_t* members;
    bool operator()(std::size_t a, std::size_t b) const;
  };

  Json::object_t& members_;
  std::unordered_set<std::size_t, KeyHash, KeyEqual> positions_;  // of the members, by key
};

}  // namespace kestrum
