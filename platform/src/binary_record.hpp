// The binary record encoding: records written and read field by field in a fixed layout.
//
// A record states its fields once, in order, in a static member template that every pass runs:
// the size pass, the writer and the reader (Self is the record, const while it is written).
//
//   struct Checkpoint {
//     std::array<std::uint8_t, 32> lease_id{};
//     Event event;                          // a std::variant of records: u32 index, then fields
//     std::optional<std::uint64_t> until;   // 0/1 marker, then the value
//     std::string holder;                   // u64 length, then UTF-8
//     platform::RecordTime recorded_at;     // RFC 3339 text
//
//     static constexpr std::string_view record_name = "struct Checkpoint";  // optional
//     template <class Self, class Sink>
//     static void record_fields(Self& self, Sink& sink) {
//       sink(self.lease_id, self.event, self.until, self.holder, self.recorded_at);
//     }
//   };
//
//   std::vector<std::uint8_t> bytes = platform::encode_record(checkpoint);
//   platform::DecodeResult<Checkpoint> back = platform::decode_record<Checkpoint>(bytes);
//
// Forms, by C++ type (all integers little-endian):
//   bool                          one byte, 0 or 1
//   8- to 64-bit integers         fixed width; signed ones in two's complement
//   double                        its IEEE 754 bits (NaN payloads and -0.0 kept)
//   enum E                        u32 index; E declares its variants 0..n-1 in order and
//                                 `constexpr std::uint32_t record_variant_count(E) { return n; }`
//                                 beside itself
//   std::string                   text: u64 byte length, then UTF-8
//   std::vector<std::uint8_t>     bytes: u64 length, then the bytes
//   std::vector<T>                list: u64 count, then the items
//   std::array<T, N>              N items, no length (32 raw bytes for std::array<uint8_t, 32>)
//   std::optional<T>              0, or 1 and the value
//   std::variant<A...>            u32 index of the alternative, then its fields
//   RecordTime                    text: RFC 3339 in UTC with "Z", 0/3/6/9 fraction digits
//   a record (T::record_fields)   its fields in order, nothing around them
//   an empty struct               nothing (a variant's alternative without fields)
//
// Encoding cannot fail: every value of these types has its form. It runs the size pass first
// and then writes into one buffer of exactly that size. Decoding is bounds-checked; it refuses
// input that ends early, bool and marker bytes other than 0 or 1, enum and variant indices at or
// above the number of variants, texts that are not UTF-8 and time texts that are not RFC 3339
// (any offset is read and converted to UTC). A length is checked against the bytes that are
// left before anything is allocated for it, and a list reserves at most 1 MiB up front whatever
// its count says. Bytes after the record are not looked at.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/system/result.hpp>

#include "platform/bytes.hpp"
#include "platform/record_time.hpp"

namespace platform {

// Up to this many bytes are reserved for a list before its items have been read; beyond
// that the list grows as items arrive, so a forged count costs no memory.
inline constexpr std::size_t kMaxListReserveBytes = 1024 * 1024;

enum class DecodeErrorKind {
  unexpected_end,  // the input ends inside a field
  invalid_bool,    // a bool or option-marker byte other than 0 or 1
  invalid_value,   // an enum or variant index at or above the number of variants
  invalid_utf8,    // a text that is not well-formed UTF-8
  invalid_time,    // a time text that is not an RFC 3339 date-time of years 0000 to 9999
  trailing_bytes,  // bytes after a record, where a reader asks for the whole input to be one
};

struct DecodeError {
  DecodeErrorKind kind;
  // What was wrong and where: "unexpected end of input: 8 bytes needed at offset 16, 3 left";
  // an index says what it expected ("invalid value: integer `4`, expected variant index
  // 0 <= i < 4"); the innermost record that names itself comes first ("struct Checkpoint: ...").
  std::string message;
};

template <typename T>
using DecodeResult = boost::system::result<T, DecodeError>;

// DecodeResult::value() on an error throws platform::Error with the message.
[[noreturn]] void throw_exception_from_error(const DecodeError& error,
                                             const boost::source_location& location);

namespace record_detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

template <typename T>
struct is_array : std::false_type {};
template <typename T, std::size_t N>
struct is_array<std::array<T, N>> : std::true_type {};

template <typename T>
struct is_byte_array : std::false_type {};
template <std::size_t N>
struct is_byte_array<std::array<std::uint8_t, N>> : std::true_type {};

template <typename T>
struct is_variant : std::false_type {};
template <typename... T>
struct is_variant<std::variant<T...>> : std::true_type {};

template <typename T>
inline constexpr bool unsupported = false;

// Any type record_fields can be called with; the concept only asks whether the call exists.
struct AnySink {
  template <typename... T>
  void operator()(T&...) {}
};

}  // namespace record_detail

// A type whose fields are given by its static record_fields.
template <typename T>
concept BinaryRecord = requires(T& value, record_detail::AnySink& sink) {
  std::remove_const_t<T>::record_fields(value, sink);
};

// A plain enum with its number of variants.
template <typename E>
concept RecordEnum = std::is_enum_v<E> && requires(E value) {
  { record_variant_count(value) } -> std::convertible_to<std::uint32_t>;
};

template <typename T>
constexpr std::string_view record_name_of() {
  if constexpr (requires { T::record_name; }) {
    return T::record_name;
  } else {
    return {};
  }
}

namespace record_detail {

// Where an encoder's bytes go: counted only, or appended to a vector.
struct CountingOutput {
  std::size_t size = 0;
  void put(const void*, std::size_t length) noexcept { size += length; }
  void put_time(const RecordTime& time) noexcept { size += 8 + time.text_length(); }
};

struct VectorOutput {
  std::vector<std::uint8_t>* out;
  void put(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + length);
  }
  void put_time(const RecordTime& time);
};

template <std::unsigned_integral U>
constexpr U to_little_endian(U value) noexcept {
  if constexpr (std::endian::native == std::endian::little || sizeof(U) == 1) {
    return value;
  } else {
    U swapped = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) {
      swapped = static_cast<U>(swapped << 8 | (value & 0xFF));
      value = static_cast<U>(value >> 8);
    }
    return swapped;
  }
}

// The sink that record_fields sees while a record is measured or written.
template <typename Output>
class Encoder {
 public:
  explicit Encoder(Output output) : output_(output) {}

  template <typename... T>
  void operator()(const T&... fields) {
    (put(fields), ...);
  }

  template <typename T>
  void put(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      const std::uint8_t byte = value ? 1 : 0;
      output_.put(&byte, 1);
    } else if constexpr (std::is_integral_v<T>) {
      const auto bits = to_little_endian(static_cast<std::make_unsigned_t<T>>(value));
      output_.put(&bits, sizeof bits);
    } else if constexpr (std::is_same_v<T, double>) {
      put(std::bit_cast<std::uint64_t>(value));
    } else if constexpr (std::is_enum_v<T>) {
      static_assert(RecordEnum<T>, "an enum in a record needs record_variant_count(E)");
      put(static_cast<std::uint32_t>(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
      put(static_cast<std::uint64_t>(value.size()));
      output_.put(value.data(), value.size());
    } else if constexpr (std::is_same_v<T, RecordTime>) {
      output_.put_time(value);
    } else if constexpr (is_optional<T>::value) {
      put(value.has_value());
      if (value) put(*value);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      put(static_cast<std::uint64_t>(value.size()));
      output_.put(value.data(), value.size());
    } else if constexpr (is_vector<T>::value) {
      put(static_cast<std::uint64_t>(value.size()));
      for (const auto& item : value) put(item);
    } else if constexpr (is_byte_array<T>::value) {
      output_.put(value.data(), value.size());
    } else if constexpr (is_array<T>::value) {
      for (const auto& item : value) put(item);
    } else if constexpr (is_variant<T>::value) {
      put(static_cast<std::uint32_t>(value.index()));
      std::visit([this](const auto& alternative) { this->put(alternative); }, value);
    } else if constexpr (BinaryRecord<T>) {
      T::record_fields(value, *this);
    } else if constexpr (std::is_empty_v<T>) {
      // An alternative without fields: the index alone stands for it.
    } else {
      static_assert(unsupported<T>, "no binary record form for this type");
    }
  }

  Output& output() noexcept { return output_; }

 private:
  Output output_;
};

}  // namespace record_detail

// The exact number of bytes encode_record writes for `value`, computed without writing.
template <typename T>
std::size_t encoded_record_size(const T& value) {
  record_detail::Encoder<record_detail::CountingOutput> sizer({});
  sizer.put(value);
  return sizer.output().size;
}

// Appends the encoding of `value` to `out`. The capacity is raised to exactly what it needs
// unless the caller reserved enough already: a frame header pushed into a buffer reserved for
// header and record costs no second allocation.
template <typename T>
void encode_record_into(std::vector<std::uint8_t>& out, const T& value) {
  out.reserve(out.size() + encoded_record_size(value));
  record_detail::Encoder<record_detail::VectorOutput> writer({&out});
  writer.put(value);
}

// The encoding of `value` in one buffer of exactly its size.
template <typename T>
std::vector<std::uint8_t> encode_record(const T& value) {
  std::vector<std::uint8_t> out;
  encode_record_into(out, value);
  return out;
}

// Reads values from the front of a byte buffer, keeping its position so that a caller can go
// on after one value (a list inside a larger layout). The buffer must outlive the reader.
class RecordReader {
 public:
  explicit RecordReader(ByteView data) noexcept : data_(data) {}

  std::size_t position() const noexcept { return position_; }
  std::size_t remaining() const noexcept { return data_.size() - position_; }

  // The next value; on failure nothing of it is kept and the position is unspecified.
  template <typename T>
  DecodeResult<T> read() {
    T value{};
    if (!read_into(value)) return take_error();
    return value;
  }

  // Reads into `value` in place. On failure returns false, takes the reason for take_error(),
  // and leaves `value` half-read: discard it.
  template <typename T>
  bool read_into(T& value);

  // The reason for the last failure (valid once after read_into returned false).
  DecodeError take_error() noexcept { return std::move(error_); }

  // Walks one value of type T with every check read_into makes, failing where it fails, but
  // builds nothing: no text, list or byte string is copied. Clears canonical() on the first
  // time text that is not the text the writer gives its instant (an offset, a lower-case "t",
  // another number of fraction digits). Every other form has one encoding per value, so a value
  // that skims canonical and leaves nothing over re-encodes to exactly the bytes it came from.
  template <typename T>
  bool skim();
  // False once skim() has met a time text in another form than the writer's.
  bool canonical() const noexcept { return canonical_; }

  // The sink that record_fields sees while a record is read: reads each field in turn and stops
  // at the first failure.
  class FieldReader {
   public:
    explicit FieldReader(RecordReader& reader) noexcept : reader_(reader) {}
    template <typename... T>
    void operator()(T&... fields) {
      ok_ = (reader_.read_into(fields) && ...);
    }
    bool ok() const noexcept { return ok_; }

   private:
    RecordReader& reader_;
    bool ok_ = true;
  };

  // The sink that record_fields sees while a record is skimmed; the fields it is handed belong
  // to a default record and only give their types.
  class FieldSkimmer {
   public:
    explicit FieldSkimmer(RecordReader& reader) noexcept : reader_(reader) {}
    template <typename... T>
    void operator()(T&...) {
      ok_ = (reader_.skim<T>() && ...);
    }
    bool ok() const noexcept { return ok_; }

   private:
    RecordReader& reader_;
    bool ok_ = true;
  };

 private:
  // The next `length` bytes, or nullptr (with the error set) when fewer are left.
  const std::uint8_t* take(std::size_t length) noexcept {
    if (length > remaining()) {
      fail_end(length);
      return nullptr;
    }
    const std::uint8_t* at = data_.data() + position_;
    position_ += length;
    return at;
  }

  template <std::unsigned_integral U>
  bool read_unsigned(U& value) noexcept {
    const std::uint8_t* at = take(sizeof(U));
    if (at == nullptr) return false;
    std::memcpy(&value, at, sizeof(U));
    value = record_detail::to_little_endian(value);
    return true;
  }

  // A u64 length followed by that many bytes, as a view into the input.
  bool read_sized(std::string_view& view) noexcept {
    std::uint64_t length = 0;
    if (!read_unsigned(length)) return false;
    if (length > remaining()) {
      fail_end(length);
      return false;
    }
    view = std::string_view(reinterpret_cast<const char*>(data_.data() + position_),
                            static_cast<std::size_t>(length));
    position_ += static_cast<std::size_t>(length);
    return true;
  }

  bool read_index(std::uint32_t& index, std::uint32_t count);
  bool read_flag(bool& value, const char* what);
  // A u64 length and that many bytes of well-formed UTF-8, as a view into the input.
  bool read_utf8(std::string_view& text, const char* what);
  bool read_text(std::string& value);
  bool read_time(RecordTime& value);
  // read_time, keeping nothing but whether the text is the writer's.
  bool skim_time();

  template <std::size_t I, typename V>
  bool skim_alternative(std::uint32_t index) {
    if constexpr (I < std::variant_size_v<V>) {
      if (index == I) return skim<std::variant_alternative_t<I, V>>();
      return skim_alternative<I + 1, V>(index);
    } else {
      return false;  // read_index has ruled this out
    }
  }

  template <std::size_t I, typename... A>
  bool read_alternative(std::variant<A...>& value, std::uint32_t index) {
    if constexpr (I < sizeof...(A)) {
      if (index == I) return read_into(value.template emplace<I>());
      return read_alternative<I + 1>(value, index);
    } else {
      return false;  // read_index has ruled this out
    }
  }

  // Failure paths, out of line.
  void fail_end(std::uint64_t needed);
  void fail(DecodeErrorKind kind, std::string message);
  void name_record(std::string_view name);

  ByteView data_;
  std::size_t position_ = 0;
  DecodeError error_{};
  bool error_named_ = false;
  bool canonical_ = true;
};

template <typename T>
bool RecordReader::read_into(T& value) {
  using record_detail::is_array;
  using record_detail::is_optional;
  using record_detail::is_variant;
  using record_detail::is_vector;
  if constexpr (std::is_same_v<T, bool>) {
    return read_flag(value, "bool");
  } else if constexpr (std::is_integral_v<T>) {
    std::make_unsigned_t<T> bits;
    if (!read_unsigned(bits)) return false;
    value = static_cast<T>(bits);
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    std::uint64_t bits;
    if (!read_unsigned(bits)) return false;
    value = std::bit_cast<double>(bits);
    return true;
  } else if constexpr (std::is_enum_v<T>) {
    static_assert(RecordEnum<T>, "an enum in a record needs record_variant_count(E)");
    std::uint32_t index;
    if (!read_index(index, static_cast<std::uint32_t>(record_variant_count(T{})))) return false;
    value = static_cast<T>(index);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_text(value);
  } else if constexpr (std::is_same_v<T, RecordTime>) {
    return read_time(value);
  } else if constexpr (is_optional<T>::value) {
    bool present;
    if (!read_flag(present, "option marker")) return false;
    if (!present) {
      value.reset();
      return true;
    }
    return read_into(value.emplace());
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    std::string_view bytes;
    if (!read_sized(bytes)) return false;
    value.assign(bytes.begin(), bytes.end());
    return true;
  } else if constexpr (is_vector<T>::value) {
    using Item = typename T::value_type;
    static_assert(!std::is_empty_v<Item>, "a list of items without bytes has no bound");
    std::uint64_t count;
    if (!read_unsigned(count)) return false;
    value.clear();
    value.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(count, kMaxListReserveBytes / sizeof(Item))));
    // Every item takes at least one byte, so the loop ends with the input at the latest.
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!read_into(value.emplace_back())) return false;
    }
    return true;
  } else if constexpr (record_detail::is_byte_array<T>::value) {
    const std::uint8_t* at = take(value.size());
    if (at == nullptr) return false;
    std::memcpy(value.data(), at, value.size());
    return true;
  } else if constexpr (is_array<T>::value) {
    for (auto& item : value) {
      if (!read_into(item)) return false;
    }
    return true;
  } else if constexpr (is_variant<T>::value) {
    std::uint32_t index;
    if (!read_index(index, static_cast<std::uint32_t>(std::variant_size_v<T>))) return false;
    return read_alternative<0>(value, index);
  } else if constexpr (BinaryRecord<T>) {
    FieldReader fields(*this);
    T::record_fields(value, fields);
    if (!fields.ok()) {
      if constexpr (!record_name_of<T>().empty()) name_record(record_name_of<T>());
      return false;
    }
    return true;
  } else if constexpr (std::is_empty_v<T>) {
    return true;
  } else {
    static_assert(record_detail::unsupported<T>, "no binary record form for this type");
  }
}

template <typename T>
bool RecordReader::skim() {
  using record_detail::is_array;
  using record_detail::is_optional;
  using record_detail::is_variant;
  using record_detail::is_vector;
  if constexpr (std::is_same_v<T, bool>) {
    bool value;
    return read_flag(value, "bool");
  } else if constexpr (std::is_integral_v<T> || std::is_same_v<T, double>) {
    return take(sizeof(T)) != nullptr;
  } else if constexpr (std::is_enum_v<T>) {
    static_assert(RecordEnum<T>, "an enum in a record needs record_variant_count(E)");
    std::uint32_t index;
    return read_index(index, static_cast<std::uint32_t>(record_variant_count(T{})));
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string_view text;
    return read_utf8(text, "text");
  } else if constexpr (std::is_same_v<T, RecordTime>) {
    return skim_time();
  } else if constexpr (is_optional<T>::value) {
    bool present;
    if (!read_flag(present, "option marker")) return false;
    return !present || skim<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    std::string_view bytes;
    return read_sized(bytes);
  } else if constexpr (is_vector<T>::value) {
    using Item = typename T::value_type;
    static_assert(!std::is_empty_v<Item>, "a list of items without bytes has no bound");
    std::uint64_t count;
    if (!read_unsigned(count)) return false;
    // Every item takes at least one byte, so the loop ends with the input at the latest.
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!skim<Item>()) return false;
    }
    return true;
  } else if constexpr (record_detail::is_byte_array<T>::value) {
    return take(std::tuple_size_v<T>) != nullptr;
  } else if constexpr (is_array<T>::value) {
    for (std::size_t i = 0; i < std::tuple_size_v<T>; ++i) {
      if (!skim<typename T::value_type>()) return false;
    }
    return true;
  } else if constexpr (is_variant<T>::value) {
    std::uint32_t index;
    if (!read_index(index, static_cast<std::uint32_t>(std::variant_size_v<T>))) return false;
    return skim_alternative<0, T>(index);
  } else if constexpr (BinaryRecord<T>) {
    std::remove_const_t<T> shape{};
    FieldSkimmer fields(*this);
    std::remove_const_t<T>::record_fields(shape, fields);
    if (!fields.ok()) {
      if constexpr (!record_name_of<T>().empty()) name_record(record_name_of<T>());
      return false;
    }
    return true;
  } else if constexpr (std::is_empty_v<T>) {
    return true;
  } else {
    static_assert(record_detail::unsupported<T>, "no binary record form for this type");
  }
}

// One value of type T from the front of `data`; bytes after it are ignored.
template <typename T>
DecodeResult<T> decode_record(ByteView data) {
  RecordReader reader(data);
  return reader.read<T>();
}

}  // namespace platform
