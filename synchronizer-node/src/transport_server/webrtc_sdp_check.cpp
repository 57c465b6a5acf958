/*
 * Checks the syntax of a session description in one pass over its lines. Each line is split off
 * and its CR is dropped. It is then tested in turn for the record shape, a known type, a non-empty
 * value free of NUL and CR, its place in the record order, and finally its field grammar. The
 * running state is whether a media section has begun, the rank and type of the previous record,
 * and whether "o=", "s=" and "t=" have been seen. The session-level records are checked for
 * completeness at the first "m=" or at the end.
 */
#include "synchronizer_node/transport_server/webrtc_sdp_check.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace synchronizer_node::transport_server {
namespace {

// token-char of the SDP grammar: visible ASCII except " ( ) , / : ; < = > ? @ [ \ ].
bool is_token_char(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x27) || c == 0x2A || c == 0x2B || c == 0x2D ||
         c == 0x2E || (c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x5A) ||
         (c >= 0x5E && c <= 0x7E);
}

// An empty string is never a token, so an empty field fails every check that uses this.
bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(c); });
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// non-ws-string: visible ASCII or any byte of a multi-byte UTF-8 character.
bool is_non_ws(std::string_view s) {
  // Bytes from 0x80 up are accepted one at a time, whatever sequence they form.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b >= 0x21 && b <= 0x7E) || b >= 0x80;
  });
}

// The fields of a record separated by single spaces (an empty field shows a doubled space).
std::vector<std::string_view> split_spaces(std::string_view value) {
  // Example: "a  b" gives "a", "", "b"; a trailing space gives a trailing empty field; "" gives
  // one empty field. Those empty fields then fail the token, digit and non-ws tests.
  std::vector<std::string_view> fields;
  for (;;) {
    auto space = value.find(' ');
    fields.push_back(value.substr(0, space));
    if (space == std::string_view::npos) return fields;
    value.remove_prefix(space + 1);
  }
}

// Six fields: a non-ws name, two digit strings, two tokens and a non-ws address.
bool valid_origin(std::string_view value) {
  auto f = split_spaces(value);
  return f.size() == 6 && is_non_ws(f[0]) && is_digits(f[1]) && is_digits(f[2]) &&
         is_token(f[3]) && is_token(f[4]) && is_non_ws(f[5]);
}

// Three fields: two tokens and a non-ws address.
bool valid_connection(std::string_view value) {
  auto f = split_spaces(value);
  return f.size() == 3 && is_token(f[0]) && is_token(f[1]) && is_non_ws(f[2]);
}

// "AS:256" passes; a value with no colon, or with nothing after it, fails.
bool valid_bandwidth(std::string_view value) {
  auto colon = value.find(':');
  return colon != std::string_view::npos && is_token(value.substr(0, colon)) &&
         is_digits(value.substr(colon + 1));
}

bool valid_timing(std::string_view value) {
  auto f = split_spaces(value);
  return f.size() == 2 && is_digits(f[0]) && is_digits(f[1]);
}

// <media> <port>[/<count>] <proto> <fmt> ..., the protocol being tokens joined by "/".
bool valid_media(std::string_view value) {
  auto f = split_spaces(value);
  if (f.size() < 4 || !is_token(f[0])) return false;
  // The port is digits with an optional "/count": "9" and "9/2" pass, "9/" fails because the part
  // after the slash is empty.
  auto slash = f[1].find('/');
  if (!is_digits(f[1].substr(0, slash)) ||
      (slash != std::string_view::npos && !is_digits(f[1].substr(slash + 1)))) {
    return false;
  }
  // "UDP/TLS/RTP/SAVPF" splits into four tokens; an empty part, as in "RTP//AVP" or a trailing
  // "/", fails.
  for (std::string_view proto = f[2];;) {
    auto part_end = proto.find('/');
    if (!is_token(proto.substr(0, part_end))) return false;
    if (part_end == std::string_view::npos) break;
    proto.remove_prefix(part_end + 1);
  }
  // The size check has already ensured at least one format.
  return std::all_of(f.begin() + 3, f.end(), is_token);
}

bool valid_attribute(std::string_view value) {
  // Without a colon the whole value is the attribute name.
  return is_token(value.substr(0, value.find(':')));
}

bool valid_value(char type, std::string_view value) {
  switch (type) {
    case 'o': return valid_origin(value);
    case 'c': return valid_connection(value);
    case 'b': return valid_bandwidth(value);
    case 't': return valid_timing(value);
    case 'm': return valid_media(value);
    case 'a': return valid_attribute(value);
    // The other known types (v, s, i, u, e, p, r, z, k) get no field check beyond the ones every
    // record gets.
    default: return true;
  }
}

// Where a record type may stand: its rank in the fixed order of its level (-1 where it may not
// stand at all) and whether it may repeat.
struct Place {
  int rank;
  bool repeats;
};

// Ranks must never fall, and an equal rank is allowed only for a type that repeats. t and r share
// rank 9, so time descriptions can follow one another; the rule that r must come right after t is
// checked by the caller. A second "v=" has rank 0 below the rank of "v=0", so it is out of place.
Place session_place(char type) {
  switch (type) {
    case 'v': return {0, false};
    case 'o': return {1, false};
    case 's': return {2, false};
    case 'i': return {3, false};
    case 'u': return {4, false};
    case 'e': return {5, true};
    case 'p': return {6, true};
    case 'c': return {7, false};
    case 'b': return {8, true};
    case 't': case 'r': return {9, true};  // time descriptions: t followed by its r records
    case 'z': return {10, false};
    case 'k': return {11, false};
    case 'a': return {12, true};
    default: return {-1, false};
  }
}

// Each "m=" resets the previous rank, so a media section starts its order afresh; any session-only
// type here ranks -1.
Place media_place(char type) {
  switch (type) {
    case 'm': return {0, false};
    case 'i': return {1, false};
    case 'c': return {2, true};
    case 'b': return {3, true};
    case 'k': return {4, false};
    case 'a': return {5, true};
    default: return {-1, false};
  }
}

// Any lowercase letter outside this set is refused as an unknown type before its place is looked
// at.
constexpr std::string_view kKnownTypes = "vosiuepcbtrzkam";

}  // namespace

std::optional<std::string> check_sdp_syntax(std::string_view sdp) {
  if (sdp.empty()) return "empty session description";

  bool in_media = false;
  int previous_rank = -1;
  char previous_type = 0;
  bool seen_origin = false, seen_name = false, seen_timing = false;
  // Run once, at the first "m=", or at the end when there is no media section.
  auto session_complete = [&]() -> std::optional<std::string> {
    if (!seen_origin) return "missing \"o=\" record";
    if (!seen_name) return "missing \"s=\" record";
    if (!seen_timing) return "missing \"t=\" record";
    return std::nullopt;
  };

  std::size_t number = 0;
  while (!sdp.empty()) {
    ++number;
    // A last line without a newline is still read. A trailing newline ends the loop without an
    // empty record, but "v=0\n\n" yields an empty line that fails the record shape.
    auto end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    sdp.remove_prefix(end == std::string_view::npos ? sdp.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto fail = [&](std::string_view why) { return fmt::format("line {}: {}", number, why); };

    if (number == 1 && line != "v=0") return fail("a session description begins with \"v=0\"");
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return fail("expected a record \"<type>=<value>\"");
    }
    const char type = line[0];
    const std::string_view value = line.substr(2);
    if (kKnownTypes.find(type) == std::string_view::npos) {
      return fail(fmt::format("unknown record type \"{}=\"", type));
    }
    if (value.empty()) return fail(fmt::format("empty \"{}=\" record", type));
    // Only one trailing CR is stripped, so "\r\r\n" or a CR inside the line lands here.
    if (value.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos) {
      return fail("control character in the record");
    }

    if (type == 'm') {
      if (!in_media) {
        if (auto missing = session_complete()) return missing;
        in_media = true;
      }
      previous_rank = -1;
    }
    const Place place = in_media ? media_place(type) : session_place(type);
    // An r record passes only right after a t or another r.
    const bool continues_time = type == 'r' ? previous_type == 't' || previous_type == 'r' : true;
    // Example: v, o, s, t, a rank 0, 1, 2, 9, 12 and pass; an "a=" followed by a "t=" goes from 12
    // to 9 and fails.
    if (place.rank < 0 || place.rank < previous_rank ||
        (place.rank == previous_rank && !place.repeats) || !continues_time) {
      return fail(fmt::format("\"{}=\" record out of place", type));
    }
    if (!valid_value(type, value)) return fail(fmt::format("malformed \"{}=\" record", type));

    seen_origin |= type == 'o';
    seen_name |= type == 's';
    seen_timing |= type == 't';
    previous_rank = place.rank;
    previous_type = type;
  }
  // With media, completeness was already checked at the first "m=".
  return in_media ? std::nullopt : session_complete();
}

}  // namespace synchronizer_node::transport_server
