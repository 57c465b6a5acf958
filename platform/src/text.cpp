/*
 * UTF-8 checks and cuts, debug quoting and URL path-segment encoding, all on raw bytes.
 * next_utf8_step decodes one character at the front of a text and carries the others:
 * is_valid_utf8 steps through non-ASCII stretches with it, cut_utf8_prefix asks it whether the cut
 * splits a character, and debug_quote uses it to tell characters to keep from bytes to escape.
 * Path segments are encoded by Boost.URL apart from the dot cases.
 */
#include "platform/text.hpp"

#include <cstdint>
#include <cstring>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace platform {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The first byte at or after p that is not ASCII (or end), eight bytes at a time.
const unsigned char* skip_ascii(const unsigned char* p, const unsigned char* end) {
  // Reads eight bytes through memcpy, which makes no alignment demand; any set high bit means a
  // non-ASCII byte in the word, and the byte loop below finds which.
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (word & 0x8080808080808080ULL) break;
    p += 8;
  }
  while (p != end && *p < 0x80) ++p;
  return p;
}

}  // namespace

Utf8Step next_utf8_step(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // Read without a size check, so the text must be non-empty.
  const unsigned char lead = p[0];
  if (lead < 0x80) return {1, true};

  // Well-formed sequences (Unicode table 3-7): the second byte's range depends on the lead,
  // which is what rules out overlong forms, surrogates and code points above U+10FFFF.
  std::size_t length;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 80 80 would be an overlong U+0000 and ED A0 80 the surrogate U+D800; the narrowed ranges
    // reject both at the second byte.
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    // C0, C1, F5 to FF and stray continuation bytes start no well-formed sequence, so each is a
    // one-byte ill-formed part.
    return {1, false};
  }

  for (std::size_t i = 1; i < length; ++i) {
    // A sequence cut off by the end reports the bytes seen so far, e.g. E2 82 at the end gives
    // length 2 and not valid.
    if (i >= text.size()) return {i, false};
    const unsigned char byte = p[i];
    const bool fits = i == 1 ? (byte >= second_low && byte <= second_high) : is_continuation(byte);
    if (!fits) return {i, false};
  }
  return {length, true};
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while ((p = skip_ascii(p, end)) != end) {
    const Utf8Step step =
        next_utf8_step({reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)});
    if (!step.valid) return false;
    p += step.length;
  }
  return true;
}

std::string_view cut_utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // A character is at most four bytes long, so its start lies at most three bytes back.
  std::size_t start = max_bytes;
  // Walks back over continuation bytes, at most three; e.g. E2 82 AC 41 cut at 2 moves start from
  // 2 to 0, the lead E2. text[max_bytes] exists because the text is longer.
  while (start > 0 && max_bytes - start < 3 &&
         is_continuation(static_cast<unsigned char>(text[start]))) {
    --start;
  }
  if (start < max_bytes) {
    const Utf8Step step = next_utf8_step(text.substr(start));
    // Only a well-formed character running past the cut moves it back: here E2 82 AC ends at 3 >
    // 2, so the result is empty. Stray continuation bytes keep the cut at max_bytes.
    if (step.valid && start + step.length > max_bytes) return text.substr(0, start);
  }
  return text.substr(0, max_bytes);
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  auto escape_code_point = [&out](unsigned value) {
    char digits[8];
    int n = 0;
    do {
      digits[n++] = kHexLower[value & 0xF];
      value >>= 4;
    } while (value != 0);
    out += "\\u{";
    while (n > 0) out.push_back(digits[--n]);
    out.push_back('}');
  };

  // run is where the bytes not yet copied begin; kept bytes go out in one append when the next
  // escape or the end arrives.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      ++i;
      continue;
    }
    std::size_t length = 1;
    bool c1_control = false;
    if (byte >= 0x80) {
      const Utf8Step step = next_utf8_step(text.substr(i));
      // U+0080 to U+009F are C2 80 to C2 9F.
      c1_control = step.valid && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
      if (step.valid && !c1_control) {
        i += step.length;
        continue;
      }
      length = step.length;
    }
    out.append(text, run, i - run);
    if (byte >= 0x80) {
      if (c1_control) {
        escape_code_point(static_cast<unsigned char>(text[i + 1]));
      } else {
        // Each byte of the maximal ill-formed part is escaped on its own, e.g. E2 82 at the end
        // gives \xe2\x82.
        for (std::size_t k = 0; k < length; ++k) {
          const auto bad = static_cast<unsigned char>(text[i + k]);
          out += "\\x";
          out.push_back(kHexLower[bad >> 4]);
          out.push_back(kHexLower[bad & 0xF]);
        }
      }
    } else {
      switch (byte) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          escape_code_point(byte);
          break;
      }
    }
    i += length;
    run = i;
  }
  out.append(text, run, i - run);
  out.push_back('"');
  return out;
}

std::string percent_encode_path_segment(std::string_view segment) {
  // "." and ".." would be taken as dot segments and change the path; encoded they are data.
  if (segment == "." || segment == "..") {
    std::string out;
    // Each dot is encoded here because the unreserved set would leave "." as it stands.
    for (std::size_t i = 0; i < segment.size(); ++i) out += "%2E";
    return out;
  }
  return boost::urls::encode(segment, boost::urls::unreserved_chars);
}

}  // namespace platform
