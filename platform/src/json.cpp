/*
 * Parses JSON text into Json through nlohmann's SAX interface and writes Json back out as text.
 * Parsing first refuses any NUL byte, then drives DomBuilder, which adds a nesting limit and
 * optional duplicate-key rejection. Writing walks the value without recursion, keeping frames in
 * an InlineStack, while a visitor picks the spelling: TextWriter for compact JSON, DebugWriter for
 * json_debug_notation. Strings are escaped through a byte-class table, with ill-formed UTF-8
 * replaced, and doubles get their shortest round-trip digits.
 */
#include "platform/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/text.hpp"

namespace platform {

namespace {

// Builds the value from nlohmann's SAX events, with the nesting limit and the duplicate-key
// check that its own builder lacks. stack_ holds the open arrays and objects, innermost last;
// member_ is the slot the next value of the innermost object goes to.
class DomBuilder {
 public:
  explicit DomBuilder(JsonParseOptions options) : options_(options) {}

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool value) { return scalar(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return scalar(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return scalar(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) {
    return scalar(Json(value));
  }
  bool string(Json::string_t& value) { return scalar(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return scalar(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // The innermost open container is the object receiving this key. members[key] inserts a null
  // slot, which the next value event overwrites through member_.
  bool key(Json::string_t& key) {
    auto& members = *stack_.back()->get_ptr<Json::object_t*>();
    if (options_.reject_duplicate_keys && members.find(key) != members.end()) {
      error_ = "duplicate key ";
      write_json_string(error_, key);
      return false;
    }
    // With duplicates allowed, a repeated key lands on its existing slot: the last one wins.
    member_ = &members[std::move(key)];
    return true;
  }

  // nlohmann calls this on a syntax error; keeping its message and returning false makes sax_parse
  // return false.
  bool parse_error(std::size_t, const std::string&, const Json::exception& error) {
    error_ = error.what();
    return false;
  }

  Json take_root() { return std::move(root_); }
  std::string take_error() { return std::move(error_); }

 private:
  bool scalar(Json&& value) {
    put(std::move(value));
    return true;
  }

  // Stores a value where the current context wants it: the root, the end of the innermost array,
  // or the slot member_ points to. Returns its address, which open() keeps for a container. That
  // address is held only while the container is open, and nothing is added to its parent until it
  // closes, so growth of the parent array never moves it.
  Json* put(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json* container = stack_.back();
    if (container->is_array()) {
      auto& elements = *container->get_ptr<Json::array_t*>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool open(Json&& container) {
    // With kMaxJsonDepth containers already open, the next one is refused: kMaxJsonDepth levels
    // parse, and one more fails.
    if (stack_.size() == kMaxJsonDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    stack_.push_back(put(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonParseOptions options_;
  Json root_;
  std::vector<Json*> stack_;
  Json* member_ = nullptr;
  std::string error_;
};

// A stack that keeps its first N entries inline, so the usual shallow value costs no
// allocation, and grows on the heap beyond that.
template <typename T, std::size_t N>
class InlineStack {
 public:
  bool empty() const { return size_ == 0; }
  // Precondition: not empty. With N = 16, sizes 1 to 16 read inline_[size_ - 1], and size 17 reads
  // the first spilled entry.
  T& back() { return size_ <= N ? inline_[size_ - 1] : spill_.back(); }
  void push(const T& item) {
    if (size_ < N) {
      inline_[size_] = item;
    } else {
      spill_.push_back(item);
    }
    ++size_;
  }
  void pop() {
    // Spilled entries are the newest, so they are popped first; a popped inline slot is simply
    // left behind.
    if (size_ > N) spill_.pop_back();
    --size_;
  }

 private:
  std::array<T, N> inline_{};
  std::vector<T> spill_;
  std::size_t size_ = 0;
};

// Walks a value depth-first without recursion and tells the visitor what it meets: scalars,
// the opening and closing of arrays and objects, object keys, and the separator between two
// elements or members.
template <typename Visitor>
void walk(const Json& root, Visitor& visitor) {
  // One open array or object: its kind, whether a separator is due before the next child, and the
  // iterators still to visit. Only the pair for its kind is used.
  struct Frame {
    bool is_array = false;
    bool first = true;
    Json::array_t::const_iterator element{};
    Json::array_t::const_iterator elements_end{};
    Json::object_t::const_iterator member{};
    Json::object_t::const_iterator members_end{};
  };
  InlineStack<Frame, 16> stack;

  auto enter = [&](const Json& node) {
    if (const auto* elements = node.get_ptr<const Json::array_t*>()) {
      visitor.open_array();
      Frame frame;
      frame.is_array = true;
      frame.element = elements->begin();
      frame.elements_end = elements->end();
      stack.push(frame);
    } else if (const auto* members = node.get_ptr<const Json::object_t*>()) {
      visitor.open_object();
      Frame frame;
      frame.member = members->begin();
      frame.members_end = members->end();
      stack.push(frame);
    } else {
      visitor.scalar(node);
    }
  };

  // For example, [1,{"a":2}] gives open_array, scalar 1, separator, open_object, key a, scalar 2,
  // close_object, close_array.
  enter(root);
  while (!stack.empty()) {
    // enter() may push and so move the frame: take what is needed from it first.
    Frame& top = stack.back();
    const Json* child;
    if (top.is_array) {
      if (top.element == top.elements_end) {
        visitor.close_array();
        stack.pop();
        continue;
      }
      if (!top.first) visitor.separator();
      child = &*top.element++;
    } else {
      if (top.member == top.members_end) {
        visitor.close_object();
        stack.pop();
        continue;
      }
      if (!top.first) visitor.separator();
      visitor.key(top.member->first);
      child = &top.member->second;
      ++top.member;
    }
    top.first = false;
    enter(*child);
  }
}

template <typename Integer>
void write_integer(std::string& out, Integer value) {
  // 24 bytes hold any 64-bit integer with its sign, which needs at most 20 characters.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  // Writes compact JSON with no whitespace. Non-finite doubles come out as null through
  // write_json_double.
  void scalar(const Json& value) {
    switch (value.type()) {
      case Json::value_t::boolean:
        out_ += *value.get_ptr<const Json::boolean_t*>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        write_integer(out_, *value.get_ptr<const Json::number_integer_t*>());
        break;
      case Json::value_t::number_unsigned:
        write_integer(out_, *value.get_ptr<const Json::number_unsigned_t*>());
        break;
      case Json::value_t::number_float:
        write_json_double(out_, *value.get_ptr<const Json::number_float_t*>());
        break;
      case Json::value_t::string:
        write_json_string(out_, *value.get_ptr<const Json::string_t*>());
        break;
      default:  // null; binary and discarded, which no JSON text yields
        out_ += "null";
        break;
    }
  }
  void open_array() { out_.push_back('['); }
  void close_array() { out_.push_back(']'); }
  void open_object() { out_.push_back('{'); }
  void close_object() { out_.push_back('}'); }
  void key(const std::string& key) {
    write_json_string(out_, key);
    out_.push_back(':');
  }
  void separator() { out_.push_back(','); }

 private:
  std::string& out_;
};

class DebugWriter {
 public:
  explicit DebugWriter(std::string& out) : out_(out) {}

  // Numbers keep their JSON spelling inside Number(...) by going through TextWriter. A non-finite
  // double shows as Null, so [1,true] becomes Array [Number(1), Bool(true)].
  void scalar(const Json& value) {
    switch (value.type()) {
      case Json::value_t::boolean:
        out_ += *value.get_ptr<const Json::boolean_t*>() ? "Bool(true)" : "Bool(false)";
        break;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
        number(value);
        break;
      case Json::value_t::number_float:
        if (std::isfinite(*value.get_ptr<const Json::number_float_t*>())) {
          number(value);
        } else {
          out_ += "Null";
        }
        break;
      case Json::value_t::string:
        out_ += "String(";
        out_ += debug_quote(*value.get_ptr<const Json::string_t*>());
        out_.push_back(')');
        break;
      default:
        out_ += "Null";
        break;
    }
  }
  void open_array() { out_ += "Array ["; }
  void close_array() { out_.push_back(']'); }
  void open_object() { out_ += "Object {"; }
  void close_object() { out_.push_back('}'); }
  void key(const std::string& key) {
    out_ += debug_quote(key);
    out_ += ": ";
  }
  void separator() { out_ += ", "; }

 private:
  void number(const Json& value) {
    out_ += "Number(";
    TextWriter(out_).scalar(value);
    out_.push_back(')');
  }

  std::string& out_;
};

// How each byte of a string is written: as it stands, with a two-character escape, as
// \u00XX, or (non-ASCII) after a UTF-8 check.
enum class ByteClass : std::uint8_t { kPlain, kShortEscape, kUnicodeEscape, kNonAscii };

constexpr std::array<ByteClass, 256> make_byte_classes() {
  std::array<ByteClass, 256> classes{};
  for (int byte = 0; byte < 256; ++byte) {
    if (byte < 0x20) {
      classes[byte] = ByteClass::kUnicodeEscape;
    } else if (byte >= 0x80) {
      classes[byte] = ByteClass::kNonAscii;
    } else {
      classes[byte] = ByteClass::kPlain;
    }
  }
  for (const int byte : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) {
    classes[byte] = ByteClass::kShortEscape;
  }
  return classes;
}

constexpr std::array<ByteClass, 256> kByteClasses = make_byte_classes();

char short_escape(char byte) {
  switch (byte) {
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return byte;  // '"' and '\\' stand for themselves
  }
}

}  // namespace

std::optional<Json> parse_json(std::string_view text, JsonParseOptions options) {
  return std::move(parse_json_with_error(text, options).value);
}

// On success, returns the value with an empty message. Otherwise returns no value and the reason:
// the NUL check, a DomBuilder refusal, nlohmann's parse message, or an exception thrown inside
// sax_parse.
JsonParseResult parse_json_with_error(std::string_view text, JsonParseOptions options) {
  // nlohmann's lexer takes a NUL byte for the end of the input and would accept "[1]\0junk".
  // No JSON text holds a raw NUL (in strings it must be escaped), so refuse it outright.
  if (text.find('\0') != std::string_view::npos) {
    return {std::nullopt, "NUL byte in JSON text"};
  }
  DomBuilder builder(options);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text.data(), text.data() + text.size(), &builder);
  } catch (const Json::exception& error) {
    return {std::nullopt, error.what()};
  }
  if (!parsed) return {std::nullopt, builder.take_error()};
  return {builder.take_root(), {}};
}

// Null both for a value that is not an object and for a missing key.
const Json* json_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string write_json(const Json& value) {
  std::string out;
  write_to(out, value);
  return out;
}

void write_to(std::string& out, const Json& value) {
  TextWriter writer(out);
  walk(value, writer);
}

void write_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  // Bytes that need no escape are appended in runs.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char byte = text[i];
    const ByteClass byte_class = kByteClasses[static_cast<unsigned char>(byte)];
    if (byte_class == ByteClass::kPlain) {
      ++i;
      continue;
    }
    std::size_t length = 1;
    if (byte_class == ByteClass::kNonAscii) {
      const Utf8Step step = next_utf8_step(text.substr(i));
      if (step.valid) {
        i += step.length;
        continue;
      }
      length = step.length;
    }
    out.append(text, run, i - run);
    if (byte_class == ByteClass::kShortEscape) {
      out.push_back('\\');
      out.push_back(short_escape(byte));
    } else if (byte_class == ByteClass::kUnicodeEscape) {
      constexpr char kHex[] = "0123456789abcdef";
      const auto code = static_cast<unsigned char>(byte);
      const char escape[] = {'\\', 'u', '0', '0', kHex[code >> 4], kHex[code & 0xF]};
      out.append(escape, sizeof escape);
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD for an ill-formed sequence
    }
    i += length;
    run = i;
  }
  out.append(text, run, i - run);
  out.push_back('"');
}

void write_json_double(std::string& out, double value) {
  // Infinity and NaN have no JSON spelling and become null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)dd.
  char scientific[32];
  const char* end = std::to_chars(scientific, scientific + sizeof scientific, value,
                                  std::chars_format::scientific)
                        .ptr;
  const char* p = scientific;

  char text[40];
  char* q = text;
  if (*p == '-') *q++ = *p++;
  char digits[20];
  int count = 0;
  // Gathers the significand digits without the point, then reads the signed exponent after the
  // 'e'.
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  ++p;
  const bool negative_exponent = *p++ == '-';
  int exponent = 0;
  std::from_chars(p, end, exponent);
  if (negative_exponent) exponent = -exponent;

  auto put_digits = [&](int from, int to) {
    for (int i = from; i < to; ++i) *q++ = digits[i];
  };
  // Positional form for exponents -5 through 15, scientific otherwise. 100.0 is 1e+02: digit 1,
  // exponent 2, padded with two zeros to 100.0. 1234.5 is 1.2345e+03, with the point after four
  // digits. 0.00125 is 1.25e-03: 0., two zeros, then 125. 0.0 is 0e+00 and gives 0.0.
  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= count - 1) {  // a whole number: 1234.0, 100.0
      put_digits(0, count);
      for (int i = count - 1; i < exponent; ++i) *q++ = '0';
      *q++ = '.';
      *q++ = '0';
    } else if (exponent >= 0) {  // 12.34
      put_digits(0, exponent + 1);
      *q++ = '.';
      put_digits(exponent + 1, count);
    } else {  // 0.001234
      *q++ = '0';
      *q++ = '.';
      for (int i = -1; i > exponent; --i) *q++ = '0';
      put_digits(0, count);
    }
  } else {  // 1e16, 1.5e-7
    *q++ = digits[0];
    if (count > 1) {
      *q++ = '.';
      put_digits(1, count);
    }
    *q++ = 'e';
    // The exponent is written plain, without + or leading zeros, as in 1e16 or 1.5e-7.
    q = std::to_chars(q, text + sizeof text, exponent).ptr;
  }
  out.append(text, q);
}

// The same walk as write_to, with DebugWriter choosing the spelling.
std::string json_debug_notation(const Json& value) {
  std::string out;
  DebugWriter writer(out);
  walk(value, writer);
  return out;
}

}  // namespace platform
