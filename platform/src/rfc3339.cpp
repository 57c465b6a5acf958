/*
 * Converts between UtcTime and RFC 3339 text, and between UtcTime and system_clock time points.
 * The calendar helpers map a civil date to a day count since 1970 and back. write_rfc3339 splits
 * the seconds into a day and a second of day and prints both, while parse_rfc3339 drives Reader
 * over the fixed layout, checks the fields and turns them into seconds through days_from_civil.
 * The public formatters differ only in how many fraction digits they ask for.
 */
#include "platform/rfc3339.hpp"

namespace platform {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};

// Days since 1970-01-01 in the proleptic Gregorian calendar, counted in 400-year eras of
// 146097 days, with years starting in March so the leap day comes last.
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  // Floor division by 400, so negative years fall into the era below: year -1 gives era -1 and
  // year_of_era 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // Months are counted from March (0) to February (11); (153 * m + 2) / 5 gives the days before
  // month m.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // Worked: 1970-01-01 becomes year 1969 with day_of_year 306; era 4, year_of_era 369, day_of_era
  // 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

constexpr CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  // The same floor division for days before 0000-03-01 keeps day_of_era within 0 to 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Inverse of the month formula above: shifted_month 0 is March, and 10 and 11 are January and
  // February, which belong to the next calendar year.
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const std::int64_t year =
      static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

constexpr bool is_leap_year(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// This comes to -62167219200, the value RecordTime spells out; with kLastSecond it bounds what
// parse_rfc3339 accepts.
constexpr std::int64_t kFirstSecond = days_from_civil(0, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kLastSecond =
    days_from_civil(9999, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool digits(int count, int& value) {
    // pos_ never passes the end, so the subtraction cannot wrap; on any failure pos_ and value are
    // left unchanged.
    if (text_.size() - pos_ < static_cast<std::size_t>(count)) return false;
    int result = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      result = result * 10 + (c - '0');
    }
    pos_ += count;
    value = result;
    return true;
  }

  bool literal(char c) {
    if (pos_ == text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // A fraction's digits after the point: at least one; the first nine give the nanoseconds.
  bool fraction(std::uint32_t& nanos) {
    int count = 0;
    std::uint32_t value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (count < 9) {
        value = value * 10 + static_cast<std::uint32_t>(text_[pos_] - '0');
        ++count;
      }
      ++pos_;
    }
    if (count == 0) return false;
    // Digits past the ninth were consumed but ignored; padding to nine turns ".5" into 500000000
    // nanoseconds.
    for (; count < 9; ++count) value *= 10;
    nanos = value;
    return true;
  }

  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

char* put_two(char* out, unsigned value) {
  *out++ = static_cast<char>('0' + value / 10);
  *out++ = static_cast<char>('0' + value % 10);
  return out;
}

// Writes the text at `q` (room for kRfc3339MaxLength characters) and returns its end.
char* write_rfc3339(char* q, UtcTime time, int fraction_digits) {
  std::int64_t days = time.seconds / kSecondsPerDay;
  // Truncating division, then moved down a day when the remainder is negative: -1 gives day -1 and
  // second 86399, 1969-12-31T23:59:59.
  std::int64_t second_of_day = time.seconds % kSecondsPerDay;
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --days;
  }
  const CivilDate date = civil_from_days(days);

  // No RFC 3339 text holds a year outside 0000 to 9999; such years (only from values built in
  // code) get a sign and as many digits as they need, as ISO 8601's expanded years do.
  std::int64_t year = date.year;
  if (year < 0 || year > 9999) *q++ = year < 0 ? '-' : '+';
  const auto magnitude = static_cast<std::uint64_t>(year < 0 ? -year : year);
  char year_digits[20];
  int count = 0;
  // At least four digits, zero-padded: year 7 is written 0007.
  for (std::uint64_t rest = magnitude; rest != 0 || count < 4; rest /= 10) {
    year_digits[count++] = static_cast<char>('0' + rest % 10);
  }
  while (count > 0) *q++ = year_digits[--count];

  const auto clock = static_cast<unsigned>(second_of_day);
  *q++ = '-';
  q = put_two(q, date.month);
  *q++ = '-';
  q = put_two(q, date.day);
  *q++ = 'T';
  q = put_two(q, clock / 3600);
  *q++ = ':';
  q = put_two(q, clock / 60 % 60);
  *q++ = ':';
  q = put_two(q, clock % 60);
  if (fraction_digits > 0) {
    *q++ = '.';
    std::uint32_t nanos = time.nanos;
    // All nine digits are always written, then only fraction_digits are kept and 'Z' overwrites
    // the next one, so the buffer needs room for nine either way; 345678901 with 3 keeps 345.
    char* digits_end = q + 9;
    for (char* p = digits_end; p != q;) {
      *--p = static_cast<char>('0' + nanos % 10);
      nanos /= 10;
    }
    q += fraction_digits;
  }
  *q++ = 'Z';
  return q;
}

// The fewest of 0, 3, 6 or 9 digits that lose nothing: 345000000 gives 3, 345678000 gives 6.
int fraction_digits_for(std::uint32_t nanos) {
  if (nanos == 0) return 0;
  if (nanos % 1'000'000 == 0) return 3;
  if (nanos % 1'000 == 0) return 6;
  return 9;
}

}  // namespace

UtcTime utc_time_from(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // On the clock's own ticks: the whole seconds of its earliest time points, turned back into
  // ticks, would not fit.
  using Ticks = system_clock::duration;
  constexpr std::int64_t kTicksPerSecond = Ticks::period::den / Ticks::period::num;
  // Requires a tick of 1/N second with N dividing 10^9, so leftover ticks scale to whole
  // nanoseconds.
  static_assert(Ticks::period::num == 1 && 1'000'000'000 % kTicksPerSecond == 0);
  const std::int64_t ticks = time.time_since_epoch().count();
  std::int64_t seconds = ticks / kTicksPerSecond;
  std::int64_t rest = ticks % kTicksPerSecond;
  // Floor division for instants before 1970: one nanosecond tick before the epoch gives seconds -1
  // and nanos 999999999.
  if (rest < 0) {
    rest += kTicksPerSecond;
    --seconds;
  }
  return {seconds, static_cast<std::uint32_t>(rest * (1'000'000'000 / kTicksPerSecond))};
}

std::chrono::system_clock::time_point to_time_point(UtcTime time) {
  using namespace std::chrono;
  using Clock = system_clock;
  constexpr auto kMax = duration_cast<seconds>(Clock::duration::max()).count();
  constexpr auto kMin = duration_cast<seconds>(Clock::duration::min()).count();
  // Clamps before converting, so seconds beyond the clock's reach never overflow its duration.
  if (time.seconds >= kMax) return Clock::time_point::max();
  if (time.seconds <= kMin) return Clock::time_point::min();
  return Clock::time_point(duration_cast<Clock::duration>(seconds(time.seconds)) +
                           duration_cast<Clock::duration>(nanoseconds(time.nanos)));
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  Reader reader(text);
  int year, month, day, hour, minute, second;
  if (!reader.digits(4, year) || !reader.literal('-') || !reader.digits(2, month) ||
      !reader.literal('-') || !reader.digits(2, day)) {
    return std::nullopt;
  }
  if (!reader.literal('T') && !reader.literal('t')) return std::nullopt;
  if (!reader.digits(2, hour) || !reader.literal(':') || !reader.digits(2, minute) ||
      !reader.literal(':') || !reader.digits(2, second)) {
    return std::nullopt;
  }
  std::uint32_t nanos = 0;
  // The fraction is optional, but a point must be followed by at least one digit.
  if (reader.literal('.') && !reader.fraction(nanos)) return std::nullopt;

  int offset_seconds = 0;
  if (!reader.literal('Z') && !reader.literal('z')) {
    const bool east = reader.literal('+');
    if (!east && !reader.literal('-')) return std::nullopt;
    int offset_hour, offset_minute;
    if (!reader.digits(2, offset_hour) || !reader.literal(':') ||
        !reader.digits(2, offset_minute) || offset_hour > 23 || offset_minute > 59) {
      return std::nullopt;
    }
    offset_seconds = (offset_hour * 60 + offset_minute) * 60 * (east ? 1 : -1);
  }
  if (!reader.at_end()) return std::nullopt;

  // Fields are range-checked only after the whole syntax has matched; month is tested first
  // because days_in_month indexes its table by it. Second 60 adds one more second, rolling into
  // the next minute.
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  // An eastern offset is ahead of UTC, so it is subtracted: 11:30:12+02:00 gives 09:30:12Z.
  const std::int64_t seconds =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
          kSecondsPerDay +
      hour * 3600 + minute * 60 + second - offset_seconds;
  // Checked after the offset is applied, so 0000-01-01T00:30:00+01:00, which falls in year -1 in
  // UTC, is refused.
  if (seconds < kFirstSecond || seconds > kLastSecond) return std::nullopt;
  return UtcTime{seconds, nanos};
}

std::string format_rfc3339(UtcTime time) {
  return format_rfc3339_fixed(time, fraction_digits_for(time.nanos));
}

char* format_rfc3339_to(char* out, UtcTime time) {
  return write_rfc3339(out, time, fraction_digits_for(time.nanos));
}

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  return format_rfc3339(utc_time_from(time));
}

std::string format_rfc3339_fixed(UtcTime time, int fraction_digits) {
  char text[kRfc3339MaxLength];
  const char* end =
      write_rfc3339(text, time, fraction_digits < 0 ? 0 : fraction_digits > 9 ? 9 : fraction_digits);
  return std::string(text, static_cast<std::size_t>(end - text));
}

}  // namespace platform
