// What the JSON decoders' plain oracles share: a record's fields read the way our records accept
// them, by key from an object or by position from an array of exactly that many.
#pragma once

#include <initializer_list>
#include <optional>
#include <vector>

#include "platform/json.hpp"

namespace fuzz {

inline std::optional<std::vector<platform::Json>> json_fields(
    const platform::Json& value, std::initializer_list<const char*> keys) {
  std::vector<platform::Json> out;
  if (value.is_array()) {
    if (value.size() != keys.size()) return std::nullopt;
    for (const platform::Json& item : value) out.push_back(item);
    return out;
  }
  if (!value.is_object()) return std::nullopt;
  for (const char* key : keys) {
    const auto it = value.find(key);
    if (it == value.end()) return std::nullopt;
    out.push_back(*it);
  }
  return out;
}

}  // namespace fuzz
