#include "platform/binary_record.hpp"

#include <fmt/format.h>

#include <boost/throw_exception.hpp>

#include "platform/error.hpp"
#include "platform/text.hpp"

namespace platform {

namespace {

// Time texts are quoted in messages up to this many bytes; a forged one can be megabytes.
constexpr std::size_t kQuotedTextLimit = 64;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

unsigned two_digits(const char* at) noexcept {
  return static_cast<unsigned>(at[0] - '0') * 10 + static_cast<unsigned>(at[1] - '0');
}

// True when `text` is what the writer gives some instant of years 0000 to 9999:
// "YYYY-MM-DDTHH:MM:SSZ" with a real date and a second below 60, or the same with 3, 6 or 9
// fraction digits before the "Z" whose last three are not all zero (fewer digits would be exact).
// A text this refuses may still be a valid time in another form; it says nothing about that.
bool is_writers_time_text(std::string_view text) noexcept {
  const std::size_t n = text.size();
  if (n != 20 && n != 24 && n != 27 && n != 30) return false;
  const char* t = text.data();
  for (const std::size_t at : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!is_digit(t[at])) return false;
  }
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
      t[n - 1] != 'Z') {
    return false;
  }
  if (n > 20) {
    if (t[19] != '.') return false;
    for (std::size_t at = 20; at < n - 1; ++at) {
      if (!is_digit(t[at])) return false;
    }
    if (t[n - 4] == '0' && t[n - 3] == '0' && t[n - 2] == '0') return false;
  }
  const unsigned year = two_digits(t) * 100 + two_digits(t + 2);
  const unsigned month = two_digits(t + 5);
  const unsigned day = two_digits(t + 8);
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  return two_digits(t + 11) < 24 && two_digits(t + 14) < 60 && two_digits(t + 17) < 60;
}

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
  std::string_view text;
  if (!read_sized(text)) return false;
  if (is_writers_time_text(text)) return true;
  // Any other text goes through the reader's own checks and is compared with the writer's.
  position_ = at;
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
