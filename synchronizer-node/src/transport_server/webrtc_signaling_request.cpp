#include "synchronizer_node/transport_server/webrtc_signaling_request.hpp"

#include <array>
#include <cstdint>

#include <boost/algorithm/string/predicate.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace synchronizer_node::transport_server {
namespace {

using Json = nlohmann::json;

// The members in record order, which is also the order of the array form and the order in
// which missing members are named.
constexpr std::array<std::string_view, 5> kMembers = {"type", "session_id", "client_id", "sdp",
                                                      "ice_candidates"};
constexpr std::size_t kIceCandidates = 4;
constexpr std::size_t kSkip = kMembers.size();  // a member the record does not have

// Reads the record straight from the parser's events, in document order, so that a repeated
// member is seen (a parsed value would keep only one) and nothing is built for the members
// that are skipped. A mismatch is remembered and parsing goes on, because text that is not
// JSON at all is refused as such even when an earlier member was already wrong.
class RequestReader final : public nlohmann::json_sax<Json> {
 public:
  SignalingRequest request;
  std::optional<std::string> syntax_error;  // not JSON: 400
  std::optional<std::string> shape_error;   // JSON that does not fit: 422, the first one met

  bool null() override { return scalar("null", nullptr); }
  bool boolean(bool value) override { return scalar(fmt::format("boolean `{}`", value), nullptr); }
  bool number_integer(number_integer_t value) override {
    return scalar(fmt::format("integer `{}`", value), nullptr);
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar(fmt::format("integer `{}`", value), nullptr);
  }
  bool number_float(number_float_t, const string_t& text) override {
    return scalar(fmt::format("floating point `{}`", text), nullptr);
  }
  bool string(string_t& value) override { return scalar("string", &value); }
  bool binary(binary_t&) override { return scalar("binary", nullptr); }  // not in JSON text

  bool start_object(std::size_t) override { return open(Root::Object, "map"); }
  bool start_array(std::size_t) override { return open(Root::Array, "sequence"); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;  // a member of some skipped value
    member_ = kSkip;
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      if (name == kMembers[i]) member_ = i;
    }
    if (member_ != kSkip) {
      if (seen_[member_]) mismatch(fmt::format("duplicate field `{}`", name));
      seen_[member_] = true;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // nlohmann's messages begin with an id in brackets that helps nobody reading an answer.
    std::string_view message = e.what();
    if (auto bracket = message.find("] "); message.starts_with('[') && bracket != message.npos) {
      message.remove_prefix(bracket + 2);
    }
    syntax_error = std::string(message);
    return false;
  }

 private:
  enum class Root { None, Object, Array };

  void mismatch(std::string message) {
    if (!shape_error) shape_error = std::move(message);
  }

  std::string path() const {
    return root_ == Root::Object ? std::string(kMembers[member_]) : fmt::format("[{}]", member_);
  }

  // A top-level value begins: in the array form it takes the next position. A sixth value is
  // not part of the record, so it is refused as text after the record's end.
  bool begin_member() {
    if (root_ != Root::Array) return true;
    if (position_ == kMembers.size()) {
      syntax_error = "trailing characters";
      return false;
    }
    member_ = position_++;
    return true;
  }

  bool scalar(const std::string& kind, std::string* text) {
    if (depth_ == 0) {
      mismatch(fmt::format("invalid type: {}, expected struct SignalingRequest", kind));
    } else if (depth_ == 1) {
      if (!begin_member()) return false;
      fill(kind, text);
    } else if (depth_ == 2 && in_candidates_) {
      candidate(kind, text);
    }
    return true;
  }

  bool open(Root kind, std::string_view kind_name) {
    if (depth_ == 0) {
      root_ = kind;
    } else if (depth_ == 1) {
      if (!begin_member()) return false;
      if (member_ == kIceCandidates && kind == Root::Array) {
        in_candidates_ = true;
        candidate_index_ = 0;
      } else if (member_ != kSkip) {
        fill(std::string(kind_name), nullptr);
      }
    } else if (depth_ == 2 && in_candidates_) {
      candidate(std::string(kind_name), nullptr);
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1) in_candidates_ = false;
    if (depth_ == 0) finish();
    return true;
  }

  // The value of a top-level member other than a candidate array.
  void fill(const std::string& kind, std::string* text) {
    if (member_ == kSkip) return;
    if (member_ == kIceCandidates) {
      if (kind != "null") mismatch(fmt::format("{}: invalid type: {}, expected a sequence", path(), kind));
      return;
    }
    if (text == nullptr) {
      mismatch(fmt::format("{}: invalid type: {}, expected a string", path(), kind));
      return;
    }
    std::string* fields[] = {&request.type, &request.session_id, &request.client_id, &request.sdp};
    *fields[member_] = std::move(*text);
  }

  void candidate(const std::string& kind, std::string* text) {
    const std::size_t index = candidate_index_++;
    if (text == nullptr) {
      mismatch(fmt::format("{}[{}]: invalid type: {}, expected a string", path(), index, kind));
    } else {
      request.ice_candidates.push_back(std::move(*text));
    }
  }

  void finish() {
    if (root_ == Root::Array) {
      if (position_ < kMembers.size()) {
        mismatch(fmt::format("invalid length {}, expected struct SignalingRequest with 5 elements",
                             position_));
      }
      return;
    }
    for (std::size_t i = 0; i < kIceCandidates; ++i) {
      if (!seen_[i]) return mismatch(fmt::format("missing field `{}`", kMembers[i]));
    }
  }

  Root root_ = Root::None;
  std::size_t depth_ = 0;          // containers open around the current event
  std::size_t member_ = kSkip;     // the member the current top-level value belongs to
  std::array<bool, 5> seen_{};     // object form: members met so far
  std::size_t position_ = 0;       // array form: values met so far
  bool in_candidates_ = false;     // inside the "ice_candidates" array
  std::size_t candidate_index_ = 0;
};

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t";
  auto first = text.find_first_not_of(blanks);
  if (first == text.npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
  auto slash = essence.find('/');
  if (slash == essence.npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  return boost::algorithm::iequals(type, "application") &&
         (boost::algorithm::iequals(subtype, "json") ||
          (subtype.size() > 5 && boost::algorithm::iends_with(subtype, "+json")));
}

std::variant<SignalingRequest, SignalingRefusal> read_signaling_request(
    std::optional<std::string_view> content_type, std::string_view body) {
  if (!content_type || !is_json_content_type(*content_type)) {
    return SignalingRefusal{415, "Expected request with `Content-Type: application/json`"};
  }
  if (body.size() > kMaxSignalingBody) {
    return SignalingRefusal{413, "Failed to buffer the request body: length limit exceeded"};
  }
  RequestReader reader;
  Json::sax_parse(body.data(), body.data() + body.size(), &reader);
  // nlohmann's lexer takes a NUL byte outside a string for the end of the input, so a complete
  // value followed by a NUL reads as if nothing came after it. No JSON text holds such a byte.
  if (!reader.syntax_error && body.find('\0') != std::string_view::npos) {
    reader.syntax_error = "trailing characters";
  }
  if (reader.syntax_error) {
    return SignalingRefusal{400, "Failed to parse the request body as JSON: " + *reader.syntax_error};
  }
  if (reader.shape_error) {
    return SignalingRefusal{
        422, "Failed to deserialize the JSON body into the target type: " + *reader.shape_error};
  }
  return std::move(reader.request);
}

}  // namespace synchronizer_node::transport_server
