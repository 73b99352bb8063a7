#pragma once
// A value or the error text that explains why there is none. Material lookups
// fail with texts the page shows as they are.
#include <string>
#include <utility>
#include <variant>

namespace lumic {

struct MaterialError {
  std::string text;
};

template <class T>
class MaterialResult {
 public:
  MaterialResult(T value) : state_(std::move(value)) {}
  MaterialResult(MaterialError error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const std::string& error() const { return std::get<1>(state_).text; }

 private:
  std::variant<T, MaterialError> state_;
};

inline MaterialError material_error(std::string text) { return MaterialError{std::move(text)}; }

}  // namespace lumic
