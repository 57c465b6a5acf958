// Reading fixed records out of JSON answers, strictly: every field required, in an object by
// key or in an array by position.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace platform::json_record {

// The values of `fields` in `value`: an object's members under those keys (other keys are
// ignored) or an array holding exactly one value per field in this order. On failure returns
// nothing and sets `error` ("ValidatorEndpoint: missing key \"region\"").
std::optional<std::vector<const platform::Json*>> fields(const platform::Json& value,
                                                         std::string_view record,
                                                         std::span<const std::string_view> names,
                                                         std::string& error);

// Typed reads of one field; each sets `error` naming the record and key on a wrong type.
std::optional<std::string> text(const platform::Json& value, std::string_view record,
                                std::string_view key, std::string& error);
std::optional<std::vector<std::string>> texts(const platform::Json& value,
                                              std::string_view record, std::string_view key,
                                              std::string& error);
// A JSON integer from 0 to 2^64-1; a fraction, an exponent or a sign refuses it.
std::optional<std::uint64_t> unsigned_integer(const platform::Json& value,
                                              std::string_view record, std::string_view key,
                                              std::string& error);
// A JSON true or false.
std::optional<bool> boolean(const platform::Json& value, std::string_view record,
                            std::string_view key, std::string& error);
// Any JSON number, integers converted.
std::optional<double> number(const platform::Json& value, std::string_view record,
                             std::string_view key, std::string& error);

}  // namespace platform::json_record
