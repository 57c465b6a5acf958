/*
 * Checks the shape of a JSON record and reads its fields by type, writing the first problem into
 * the caller's error string. fields() turns each name into a pointer into `value`: by key for an
 * object, or by position for an array of exactly the right length. The typed readers then convert
 * the value behind one such pointer or refuse it through wrong_type. The returned pointers point
 * into `value` and must not outlive it.
 */
#include "platform/json_record.hpp"

#include <fmt/format.h>

namespace platform::json_record {

namespace {

// Shared refusal for the typed readers; T only fixes the optional's type. E.g. record "Peer", key
// "port" and want "a boolean" give: Peer: "port" must be a boolean.
template <typename T>
std::optional<T> wrong_type(std::string_view record, std::string_view key, std::string_view want,
                            std::string& error) {
  error = fmt::format("{}: \"{}\" must be {}", record, key, want);
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<const platform::Json*>> fields(const platform::Json& value,
                                                         std::string_view record,
                                                         std::span<const std::string_view> names,
                                                         std::string& error) {
  std::vector<const platform::Json*> found;
  found.reserve(names.size());
  // Names are looked up in order, so the error names the first missing key and found[i] always
  // belongs to names[i].
  if (value.is_object()) {
    for (std::string_view name : names) {
      const auto it = value.find(name);
      if (it == value.end()) {
        error = fmt::format("{}: missing key \"{}\"", record, name);
        return std::nullopt;
      }
      found.push_back(&*it);
    }
    return found;
  }
  // Exactly one element per name: two names against an array of three get the generic message
  // below, not a per-field one.
  if (value.is_array() && value.size() == names.size()) {
    for (const auto& item : value) found.push_back(&item);
    return found;
  }
  error = fmt::format("{}: expected an object or an array of {} values", record, names.size());
  return std::nullopt;
}

std::optional<std::string> text(const platform::Json& value, std::string_view record,
                                std::string_view key, std::string& error) {
  if (!value.is_string()) return wrong_type<std::string>(record, key, "a string", error);
  return value.get<std::string>();
}

std::optional<std::vector<std::string>> texts(const platform::Json& value,
                                              std::string_view record, std::string_view key,
                                              std::string& error) {
  // One refusal covers both a non-array and an array holding any non-string item; whatever was
  // gathered in `out` is discarded.
  const auto refuse = [&] {
    return wrong_type<std::vector<std::string>>(record, key, "an array of strings", error);
  };
  if (!value.is_array()) return refuse();
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return refuse();
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::uint64_t> unsigned_integer(const platform::Json& value,
                                              std::string_view record, std::string_view key,
                                              std::string& error) {
  // The reader keeps "-0" as the integer 0, which is not negative.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A signed integer is accepted only when it equals 0; negative values and floating numbers fall
  // through to the refusal.
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) return 0;
  return wrong_type<std::uint64_t>(record, key, "an unsigned integer", error);
}

std::optional<bool> boolean(const platform::Json& value, std::string_view record,
                            std::string_view key, std::string& error) {
  if (!value.is_boolean()) return wrong_type<bool>(record, key, "a boolean", error);
  return value.get<bool>();
}

std::optional<double> number(const platform::Json& value, std::string_view record,
                             std::string_view key, std::string& error) {
  // get<double>() converts integers too, so a u64 above 2^53 may come back rounded: 2^53+1 reads
  // as 2^53.
  if (!value.is_number()) return wrong_type<double>(record, key, "a number", error);
  return value.get<double>();
}

}  // namespace platform::json_record
