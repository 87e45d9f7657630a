#pragma once
// Owners of libssh handles: each is freed exactly once by its own deleter. A channel or an
// SCP handle belongs to its session, so it must be released before the session is.
#include <libssh/libssh.h>

#include <memory>

namespace kt {

// The deleters live in the library, so code that only holds these owners need not link
// libssh itself.
struct SshSessionDeleter {
  void operator()(ssh_session session) const noexcept;
};
using SshSession = std::unique_ptr<ssh_session_struct, SshSessionDeleter>;

struct SshChannelDeleter {
  void operator()(ssh_channel channel) const noexcept;
};
using SshChannel = std::unique_ptr<ssh_channel_struct, SshChannelDeleter>;

struct SshKeyDeleter {
  void operator()(ssh_key key) const noexcept;
};
using SshKey = std::unique_ptr<ssh_key_struct, SshKeyDeleter>;

struct SshScpDeleter {
  void operator()(ssh_scp scp) const noexcept;
};
using SshScp = std::unique_ptr<ssh_scp_struct, SshScpDeleter>;

}  // namespace kt
