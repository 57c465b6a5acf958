#include "networking/libp2p/multiaddr.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <functional>

#include "networking/libp2p/varint.hpp"
#include "platform/text.hpp"

namespace networking::libp2p {

namespace {

struct ProtocolInfo {
  Protocol protocol;
  std::string_view name;
  // Fixed value size in bytes; -1 for a varint-length value, 0 for none.
  int size;
};

constexpr std::array<ProtocolInfo, 9> kProtocols{{
    {Protocol::ip4, "ip4", 4},
    {Protocol::tcp, "tcp", 2},
    {Protocol::ip6, "ip6", 16},
    {Protocol::dns, "dns", -1},
    {Protocol::dns4, "dns4", -1},
    {Protocol::dns6, "dns6", -1},
    {Protocol::dnsaddr, "dnsaddr", -1},
    {Protocol::udp, "udp", 2},
    {Protocol::p2p, "p2p", -1},
}};

const ProtocolInfo* find_protocol(std::uint64_t code) {
  for (const auto& info : kProtocols) {
    if (static_cast<std::uint64_t>(info.protocol) == code) return &info;
  }
  return nullptr;
}

const ProtocolInfo* find_protocol(std::string_view name) {
  if (name == "ipfs") name = "p2p";
  for (const auto& info : kProtocols) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

bool is_dns(Protocol protocol) {
  return protocol == Protocol::dns || protocol == Protocol::dns4 || protocol == Protocol::dns6 ||
         protocol == Protocol::dnsaddr;
}

// A decimal number without sign or leading zeros ("0" itself is fine).
std::optional<unsigned> parse_decimal(std::string_view text, unsigned max) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

bool parse_ip4(std::string_view text, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    const auto octet = parse_decimal(text.substr(0, dot), 255);
    if (!octet) return false;
    out[i] = static_cast<std::uint8_t>(*octet);
    text = i < 3 ? text.substr(dot + 1) : std::string_view();
  }
  return true;
}

// Checks one binary value of `info`'s protocol.
bool valid_value(const ProtocolInfo& info, std::span<const std::uint8_t> value,
                 std::string& error) {
  if (is_dns(info.protocol)) {
    const std::string_view name(reinterpret_cast<const char*>(value.data()), value.size());
    if (name.empty() || name.find('/') != std::string_view::npos ||
        !platform::is_valid_utf8(name)) {
      error = fmt::format("invalid {} name", info.name);
      return false;
    }
    return true;
  }
  if (info.protocol == Protocol::p2p) return PeerId::from_bytes(value, error).has_value();
  return true;
}

void append_component(std::vector<std::uint8_t>& out, const ProtocolInfo& info,
                      std::span<const std::uint8_t> value) {
  append_varint(out, static_cast<std::uint64_t>(info.protocol));
  if (info.size < 0) append_varint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

std::size_t max_value_size(const ProtocolInfo& info) {
  return info.protocol == Protocol::p2p ? PeerId::kMaxBytes : kMaxDnsNameBytes;
}

}  // namespace

std::optional<Multiaddr> Multiaddr::parse(std::string_view text, std::string& error) {
  std::vector<std::uint8_t> out;
  if (text.empty()) return Multiaddr();
  if (text.front() != '/') {
    error = "multiaddr must start with '/'";
    return std::nullopt;
  }
  std::string_view rest = text.substr(1);
  auto next_part = [&rest]() -> std::optional<std::string_view> {
    if (rest.data() == nullptr) return std::nullopt;
    const std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    return part;
  };
  while (const auto name = next_part()) {
    const ProtocolInfo* info = find_protocol(*name);
    if (!info) {
      error = fmt::format("unknown multiaddr protocol \"{}\"", *name);
      return std::nullopt;
    }
    const auto value = next_part();
    if (!value) {
      error = fmt::format("{} needs a value", info->name);
      return std::nullopt;
    }
    switch (info->protocol) {
      case Protocol::ip4: {
        std::uint8_t ip[4];
        if (!parse_ip4(*value, ip)) {
          error = fmt::format("invalid ip4 address \"{}\"", *value);
          return std::nullopt;
        }
        append_component(out, *info, ip);
        break;
      }
      case Protocol::ip6: {
        std::uint8_t ip[16];
        const std::string zero_terminated(*value);
        if (inet_pton(AF_INET6, zero_terminated.c_str(), ip) != 1) {
          error = fmt::format("invalid ip6 address \"{}\"", *value);
          return std::nullopt;
        }
        append_component(out, *info, ip);
        break;
      }
      case Protocol::tcp:
      case Protocol::udp: {
        const auto port = parse_decimal(*value, 65535);
        if (!port) {
          error = fmt::format("invalid {} port \"{}\"", info->name, *value);
          return std::nullopt;
        }
        const std::uint8_t be[2] = {static_cast<std::uint8_t>(*port >> 8),
                                    static_cast<std::uint8_t>(*port & 0xff)};
        append_component(out, *info, be);
        break;
      }
      case Protocol::p2p: {
        const auto id = PeerId::parse(*value, error);
        if (!id) return std::nullopt;
        append_component(out, *info, id->bytes());
        break;
      }
      case Protocol::dns:
      case Protocol::dns4:
      case Protocol::dns6:
      case Protocol::dnsaddr: {
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(value->data()),
                                     value->size());
        if (value->size() > kMaxDnsNameBytes) {
          error = fmt::format("{} name is longer than {} bytes", info->name, kMaxDnsNameBytes);
          return std::nullopt;
        }
        if (!valid_value(*info, bytes, error)) return std::nullopt;
        append_component(out, *info, bytes);
        break;
      }
    }
  }
  return Multiaddr(std::move(out));
}

std::optional<Multiaddr> Multiaddr::from_bytes(std::span<const std::uint8_t> bytes,
                                               std::string& error) {
  ByteReader reader(bytes);
  while (!reader.empty()) {
    const auto code = reader.varint();
    if (!code) {
      error = "multiaddr protocol code is not a varint";
      return std::nullopt;
    }
    const ProtocolInfo* info = find_protocol(*code);
    if (!info) {
      error = fmt::format("unknown multiaddr protocol code {}", *code);
      return std::nullopt;
    }
    const auto value = info->size >= 0 ? reader.bytes(static_cast<std::size_t>(info->size))
                                       : reader.length_prefixed(max_value_size(*info));
    if (!value) {
      error = fmt::format("{} value is cut short or too long", info->name);
      return std::nullopt;
    }
    if (!valid_value(*info, *value, error)) return std::nullopt;
  }
  return Multiaddr(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Multiaddr Multiaddr::from_tcp_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
  std::vector<std::uint8_t> out;
  const auto ip = endpoint.address();
  if (ip.is_v4()) {
    append_component(out, kProtocols[0], ip.to_v4().to_bytes());
  } else {
    append_component(out, kProtocols[2], ip.to_v6().to_bytes());
  }
  const std::uint8_t be[2] = {static_cast<std::uint8_t>(endpoint.port() >> 8),
                              static_cast<std::uint8_t>(endpoint.port() & 0xff)};
  append_component(out, kProtocols[1], be);
  return Multiaddr(std::move(out));
}

std::vector<MultiaddrComponent> Multiaddr::components() const {
  // The bytes were checked when this address was made, so every read succeeds.
  std::vector<MultiaddrComponent> out;
  ByteReader reader(bytes_);
  while (!reader.empty()) {
    const ProtocolInfo* info = find_protocol(*reader.varint());
    const auto value = info->size >= 0 ? reader.bytes(static_cast<std::size_t>(info->size))
                                       : reader.length_prefixed(max_value_size(*info));
    out.push_back({info->protocol, *value});
  }
  return out;
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& component : components()) {
    out += '/';
    out += find_protocol(static_cast<std::uint64_t>(component.protocol))->name;
    out += '/';
    const auto& v = component.value;
    switch (component.protocol) {
      case Protocol::ip4:
        out += fmt::format("{}.{}.{}.{}", v[0], v[1], v[2], v[3]);
        break;
      case Protocol::ip6: {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, v.data(), text, sizeof text);
        out += text;
        break;
      }
      case Protocol::tcp:
      case Protocol::udp:
        out += std::to_string((unsigned{v[0]} << 8) | v[1]);
        break;
      case Protocol::p2p: {
        std::string ignored;
        out += PeerId::from_bytes(v, ignored)->to_base58();
        break;
      }
      case Protocol::dns:
      case Protocol::dns4:
      case Protocol::dns6:
      case Protocol::dnsaddr:
        out.append(reinterpret_cast<const char*>(v.data()), v.size());
        break;
    }
  }
  return out;
}

std::optional<PeerId> Multiaddr::peer_id() const {
  const auto parts = components();
  if (parts.empty() || parts.back().protocol != Protocol::p2p) return std::nullopt;
  std::string ignored;
  return PeerId::from_bytes(parts.back().value, ignored);
}

Multiaddr Multiaddr::without_peer_id() const {
  const auto parts = components();
  if (parts.empty() || parts.back().protocol != Protocol::p2p) return *this;
  // The last component starts at its code: the value's offset minus the code and length.
  const std::size_t value_at = static_cast<std::size_t>(parts.back().value.data() - bytes_.data());
  const std::size_t header = varint_length(static_cast<std::uint64_t>(Protocol::p2p)) +
                             varint_length(parts.back().value.size());
  return Multiaddr(std::vector<std::uint8_t>(bytes_.begin(), bytes_.begin() + (value_at - header)));
}

Multiaddr Multiaddr::with_peer_id(const PeerId& id) const {
  std::vector<std::uint8_t> out = bytes_;
  append_component(out, kProtocols[8], id.bytes());
  return Multiaddr(std::move(out));
}

std::optional<boost::asio::ip::tcp::endpoint> Multiaddr::tcp_endpoint() const {
  const auto parts = components();
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  if (parts[1].protocol != Protocol::tcp) return std::nullopt;
  if (parts.size() == 3 && parts[2].protocol != Protocol::p2p) return std::nullopt;
  boost::asio::ip::address ip;
  if (parts[0].protocol == Protocol::ip4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy(parts[0].value.begin(), parts[0].value.end(), b.begin());
    ip = boost::asio::ip::address_v4(b);
  } else if (parts[0].protocol == Protocol::ip6) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(parts[0].value.begin(), parts[0].value.end(), b.begin());
    ip = boost::asio::ip::address_v6(b);
  } else {
    return std::nullopt;
  }
  const auto port = static_cast<unsigned short>((unsigned{parts[1].value[0]} << 8) |
                                                parts[1].value[1]);
  return boost::asio::ip::tcp::endpoint(ip, port);
}

std::size_t MultiaddrHash::operator()(const Multiaddr& address) const noexcept {
  const auto& bytes = address.bytes();
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace networking::libp2p
