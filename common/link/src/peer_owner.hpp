#pragma once
// Who holds the other end of a TCP connection when that end lies on this machine: the
// kernel's socket table names the owner of the socket that accepted it. Private to the
// library.
#include <sys/types.h>

#include <optional>
#include <string>
#include <variant>

namespace kt::link {

struct RemotePeer {};  // the address is not this machine's: nothing to ask
struct PeerOwner {
  uid_t uid;
};
struct PeerUnknown {
  std::string reason;
};
using PeerStanding = std::variant<RemotePeer, PeerOwner, PeerUnknown>;

// For the TCP connection from `local` to `peer`, addresses as numeric texts (IPv4 or IPv6).
struct Connection {
  std::string peer_ip;
  unsigned peer_port = 0;
  std::string local_ip;
  unsigned local_port = 0;
};
PeerStanding peer_owner(const Connection& connection);

}  // namespace kt::link
