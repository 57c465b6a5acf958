#include "platform/binary_record.hpp"

#include <fmt/format.h>

#include <boost/throw_exception.hpp>

#include "platform/error.hpp"
#include "platform/text.hpp"

namespace platform {

namespace {

// Time texts are quoted in messages up to this many bytes; a forged one can be megabytes.
constexpr std::size_t kQuotedTextLimit = 64;

}  // namespace

void throw_exception_from_error(const DecodeError& error, const boost::source_location& location) {
  boost::throw_exception(Error(error.message), location);
}

void record_detail::VectorOutput::put_time(const RecordTime& time) {
  char text[8 + RecordTime::kMaxTextLength];
  char* end = time.write_text(text + 8);
  const auto length = to_little_endian(static_cast<std::uint64_t>(end - (text + 8)));
  std::memcpy(text, &length, sizeof length);
  put(text, static_cast<std::size_t>(end - text));
}

void RecordReader::fail(DecodeErrorKind kind, std::string message) {
  error_ = DecodeError{kind, std::move(message)};
  error_named_ = false;
}

void RecordReader::fail_end(std::uint64_t needed) {
  fail(DecodeErrorKind::unexpected_end,
       fmt::format("unexpected end of input: {} bytes needed at offset {}, {} left", needed,
                   position_, remaining()));
}

void RecordReader::name_record(std::string_view name) {
  // Only the innermost record that names itself: it is the one whose field failed.
  if (error_named_) return;
  error_.message = fmt::format("{}: {}", name, error_.message);
  error_named_ = true;
}

bool RecordReader::read_index(std::uint32_t& index, std::uint32_t count) {
  const std::size_t at = position_;
  if (!read_unsigned(index)) return false;
  if (index < count) return true;
  fail(DecodeErrorKind::invalid_value,
       fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {} at offset {}",
                   index, count, at));
  return false;
}

bool RecordReader::read_flag(bool& value, const char* what) {
  const std::uint8_t* at = take(1);
  if (at == nullptr) return false;
  if (*at > 1) {
    fail(DecodeErrorKind::invalid_bool,
         fmt::format("invalid {} byte {} at offset {}, expected 0 or 1", what, *at, position_ - 1));
    return false;
  }
  value = *at == 1;
  return true;
}

bool RecordReader::read_utf8(std::string_view& text, const char* what) {
  const std::size_t at = position_;
  if (!read_sized(text)) return false;
  if (is_valid_utf8(text)) return true;
  fail(DecodeErrorKind::invalid_utf8,
       fmt::format("invalid UTF-8 in the {} of {} bytes at offset {}", what, text.size(), at));
  return false;
}

bool RecordReader::read_text(std::string& value) {
  std::string_view text;
  if (!read_utf8(text, "text")) return false;
  value.assign(text);
  return true;
}

bool RecordReader::read_time(RecordTime& value) {
  const std::size_t at = position_;
  std::string_view text;
  if (!read_utf8(text, "time text")) return false;
  // parse_rfc3339 refuses instants outside years 0000 to 9999, exactly what RecordTime holds.
  const auto utc = parse_rfc3339(text);
  const auto time = utc ? RecordTime::from(*utc) : std::nullopt;
  if (!time) {
    fail(DecodeErrorKind::invalid_time,
         fmt::format("invalid time text {} at offset {}, expected an RFC 3339 date-time",
                     debug_quote(cut_utf8_prefix(text, kQuotedTextLimit)), at));
    return false;
  }
  value = *time;
  return true;
}

bool RecordReader::skim_time() {
  const std::size_t at = position_;
  RecordTime time;
  if (!read_time(time)) return false;
  if (canonical_) {
    // The text just read is the last bytes before position_; its length prefix comes first.
    const std::size_t length = position_ - at - 8;
    char text[RecordTime::kMaxTextLength];
    const char* end = time.write_text(text);
    canonical_ = static_cast<std::size_t>(end - text) == length &&
                 std::memcmp(text, data_.data() + at + 8, length) == 0;
  }
  return true;
}

}  // namespace platform
