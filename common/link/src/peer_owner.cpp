#include "peer_owner.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "kt/host/fd.hpp"

namespace kt::link {

namespace {

// An address in IPv6 form (IPv4 as ::ffff:a.b.c.d, as a dual-stack socket sees it) and a port.
struct Endpoint {
  std::array<unsigned char, 16> address{};
  unsigned port = 0;
  bool operator==(const Endpoint&) const = default;
};

constexpr std::array<unsigned char, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Endpoint mapped(const unsigned char* ipv4, unsigned port) {
  Endpoint e;
  std::memcpy(e.address.data(), kMappedPrefix.data(), kMappedPrefix.size());
  std::memcpy(e.address.data() + 12, ipv4, 4);
  e.port = port;
  return e;
}

// A numeric address text and a port; for IPv6 the socket address as well, for the bind probe.
std::optional<Endpoint> endpoint_of(const std::string& ip, unsigned port, sockaddr_storage* address = nullptr,
                                    socklen_t* length = nullptr) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  Endpoint e;
  e.port = port;
  auto& in = reinterpret_cast<sockaddr_in&>(storage);
  auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
  if (::inet_pton(AF_INET, ip.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    size = sizeof in;
    e = mapped(reinterpret_cast<const unsigned char*>(&in.sin_addr), port);
  } else if (const auto percent = ip.find('%');
             ::inet_pton(AF_INET6, ip.substr(0, percent).c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    if (percent != std::string::npos) in6.sin6_scope_id = ::if_nametoindex(ip.c_str() + percent + 1);
    size = sizeof in6;
    std::memcpy(e.address.data(), &in6.sin6_addr, 16);
  } else {
    return std::nullopt;
  }
  if (address) *address = storage;
  if (length) *length = size;
  return e;
}

// "0100007F:3391" or the 32-digit IPv6 form: the kernel prints each 32-bit word of the
// address as a number in host order.
std::optional<Endpoint> parse_endpoint(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hex = text.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
    std::uint32_t value = 0;
    const char* first = hex.data() + word * 8;
    if (std::from_chars(first, first + 8, value, 16).ptr != first + 8) return std::nullopt;
    std::memcpy(bytes.data() + word * 4, &value, 4);
  }
  unsigned port = 0;
  const auto port_text = text.substr(colon + 1);
  if (std::from_chars(port_text.data(), port_text.data() + port_text.size(), port, 16).ec != std::errc{}) {
    return std::nullopt;
  }
  if (hex.size() == 8) return mapped(bytes.data(), port);
  Endpoint e;
  e.address = bytes;
  e.port = port;
  return e;
}

constexpr unsigned kTimeWait = 0x06;  // such a row always shows uid 0

// Whether `peer` is an address of this machine (in this network namespace): only then may
// a socket here be bound to it.
bool local_address(sockaddr_storage peer, socklen_t length) {
  const UniqueFd probe(::socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return true;  // cannot tell: the caller then wants to see the owner
  if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&peer), length) == 0) return true;
  return errno != EADDRNOTAVAIL;
}

}  // namespace

PeerStanding peer_owner(const Connection& connection) {
  sockaddr_storage theirs{};
  socklen_t their_length = 0;
  const auto me = endpoint_of(connection.local_ip, connection.local_port);
  const auto them = endpoint_of(connection.peer_ip, connection.peer_port, &theirs, &their_length);
  if (!me || !them) return PeerUnknown{"the connection's addresses are not IP addresses"};

  // The accepting socket has our ends swapped; it carries the owner of the listening one.
  bool read_any = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    read_any = true;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      uid_t uid = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
      if (parse_endpoint(local) != them || parse_endpoint(remote) != me) continue;
      unsigned state_code = 0;
      std::from_chars(state.data(), state.data() + state.size(), state_code, 16);
      if (state_code == kTimeWait) {
        return PeerUnknown{"the connection was closed before its owner could be seen"};
      }
      return PeerOwner{uid};
    }
  }
  if (!local_address(theirs, their_length)) return RemotePeer{};
  if (!read_any) return PeerUnknown{"cannot read the kernel's socket table in /proc/net"};
  return PeerUnknown{"no socket of this machine holds the other end of the connection"};
}

}  // namespace kt::link
