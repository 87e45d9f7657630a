#pragma once
// Pushing local files and directories to the same path on many hosts over SFTP, one
// KTSFTPClient per host, every client kept so the caller can read what was done and what
// went wrong on each host.
//
// Logging in goes through the cooperative scheduler, so every host of a push connects at the
// same time. libssh 0.10's SFTP calls block (on a non-blocking session they would spin), so
// once logged in, each host's SFTP work runs on a worker thread of its own that alone uses
// that host's session, while its task waits for it; a bounded number of hosts transfer at
// once.
#include <libssh/sftp.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kt/host/json.hpp"
#include "kt/remote/client_map.hpp"
#include "kt/remote/ssh.hpp"
#include "kt/host/tasks.hpp"

namespace kt {

// ---- owners of libssh's SFTP handles ---------------------------------------------------------

struct SftpSessionDeleter {
  void operator()(sftp_session sftp) const noexcept { sftp_free(sftp); }
};
using SftpSession = std::unique_ptr<sftp_session_struct, SftpSessionDeleter>;

struct SftpFileDeleter {
  void operator()(sftp_file file) const noexcept { sftp_close(file); }
};
using SftpFile = std::unique_ptr<sftp_file_struct, SftpFileDeleter>;

struct SftpAttributesDeleter {
  void operator()(sftp_attributes attributes) const noexcept { sftp_attributes_free(attributes); }
};
using SftpAttributes = std::unique_ptr<sftp_attributes_struct, SftpAttributesDeleter>;

// ---- what to push ------------------------------------------------------------------------------

struct SftpSourceDetails {
  std::string type;                     // "file" or "dir"; anything else is passed over
  std::optional<std::string> filename;  // name inside a destination that is a directory
};

// Local path to its details, in the order given.
using SftpSources = std::vector<std::pair<std::string, SftpSourceDetails>>;

// One step done on a host: "mkdir" (source empty) or "put".
struct SftpAction {
  std::string action;
  std::string source;
  std::string destination;

  bool operator==(const SftpAction&) const = default;
  // {"action", "source", "destination"} in this order.
  Json to_json() const;
};

// A failed upload or an unreadable local source. It ends the push of that host.
class SftpTransferError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `base` and `name` joined with one "/".
std::string sftp_join_path(const std::string& base, const std::string& name);
// Everything before the last "/"; "/" for a path directly under the root, "." for a path
// without any "/" (relative to the login directory).
std::string sftp_parent_path(const std::string& path);

// Limits how many hosts transfer at once; shared by the tasks of one push.
class TransferSlots;

// ---- one host ------------------------------------------------------------------------------

// How a KTSFTPClient logs in and writes; the fields are named when filled:
// KTSFTPClient client(host, sources, dest, {.preserve = true, .timeout = 1}).
struct SftpClientOptions {
  bool preserve = false;                // carry over each source's mode, owner and group
  double timeout = 2;                   // seconds allowed for the TCP connection
  tasks::TaskHandle thread;             // the task that runs the client, set by KTSFTParallel
  std::optional<Secret> password;       // held in memory only
  bool allow_agent = true;
  std::optional<std::string> username;               // replaced by the remoted key's
  std::shared_ptr<const RemotedKey> kt_remoted_key;  // the only credential when present
  // Seconds allowed for the SSH handshake and login once TCP is connected, and seconds a
  // connection may make no progress during the transfer before it counts as lost.
  double handshake_timeout = 15;
  double stall_timeout = 60;
  // Shared by the clients of one push; none: no limit.
  std::shared_ptr<TransferSlots> slots;
  std::shared_ptr<tasks::Admission> handshakes;  // see SshLogin
  // For a file that root will run: the folder it goes into, and every folder above, must be
  // one only root can change (owned by root, written by nobody else unless sticky, the folder
  // itself not a link), else nothing is copied and `errors` says why. The destination is the
  // copy's own name: whatever stands there (a link, a folder, a FIFO) is removed or moved
  // aside, never followed. A copy is owned by root, whoever owns the source, and keeps no
  // group or other write bit and no set-id bit; after the rename it is checked to be so.
  bool guard_destination = false;
};

class KTSFTPClient {
 public:
  KTSFTPClient(std::string host, std::shared_ptr<const SftpSources> sources, std::string dest,
               SftpClientOptions options = {});
  KTSFTPClient(const KTSFTPClient&) = delete;
  KTSFTPClient& operator=(const KTSFTPClient&) = delete;
  ~KTSFTPClient();

  // False when connecting failed or the destination's parent is not a directory, otherwise
  // true. A failed upload ends the push with SftpTransferError (the actions so far stay).
  bool run();

  // The steps of `run`; they need `sftp` open and block the calling thread.
  void mkdir(const std::string& source, const std::string& directory);
  void put_dir(const std::string& source, const std::string& dest);
  void put_file(const std::string& source, const std::string& dest);

  SshSession ssh;  // opened by `run`
  std::string host;
  std::shared_ptr<const SftpSources> sources;
  std::string dest;
  SftpSession sftp;  // declared after `ssh`: freed before it
  double timeout;
  bool preserve_permissions;
  std::vector<std::string> errors;
  std::vector<SftpAction> actions;
  tasks::TaskHandle thread;
  std::optional<Secret> password;
  bool allow_agent;
  std::shared_ptr<const RemotedKey> kt_remoted_key;
  std::optional<std::string> username;
  std::optional<int> port;  // only with a remoted key; port 22 otherwise
  // See SftpClientOptions.
  double handshake_timeout;
  double stall_timeout;
  std::shared_ptr<TransferSlots> slots;
  bool guard_destination;
  std::shared_ptr<tasks::Admission> handshakes;

 private:
  SshLogin login() const;
  bool log_in();
  bool push();
  void push_on_worker(bool& pushed);
  std::optional<std::string> remote_kind(const std::string& path);
  void push_source(const std::string& path, const SftpSourceDetails& details,
                   const std::optional<std::string>& kind);
  void upload(const std::string& source, const std::string& dest);
  void preserve(const std::string& source, const std::string& remote, bool directory,
                const std::string& shown);
  void replace_with(const std::string& fresh, const std::string& dest);
  void give_to_root(const std::string& remote);
  void check_copy(const std::string& source, const std::string& dest);
  std::optional<std::string> unsafe_folder(const std::string& folder);
  [[noreturn]] void fail_remote(const std::string& what, const std::string& path);
  std::string failure_text() const;
};

// ---- many hosts ----------------------------------------------------------------------------

using SftpClientMap = HostClientMap<KTSFTPClient>;

// What one KTSFTParallel::run_sftp does on every host; the fields are named when filled:
// push.run_sftp(sources, dest, {.preserve = true, .timeout = 1}).
struct SftpPushOptions {
  bool serial = false;  // one host after another
  bool preserve = false;
  double timeout = 2;
  std::optional<Secret> password;
  bool allow_agent = true;
  std::shared_ptr<const RemotedKey> kt_remoted_key;
  std::optional<std::string> username;
};

class KTSFTParallel {
 public:
  explicit KTSFTParallel(std::vector<std::string> hosts);

  // Pushes `sources` to `destination` on every host: all at once, or with `serial` one after
  // another, where a failed upload reaches the caller as SftpTransferError. Results are in
  // `output`.
  void run_sftp(const SftpSources& sources, const std::string& destination,
                SftpPushOptions options = {});

  std::vector<std::string> hosts;
  SftpClientMap output;
  std::vector<tasks::TaskHandle> tasks;

  // Passed on to every client (see KTSFTPClient).
  double handshake_timeout = 15;
  double stall_timeout = 60;
  // Hosts whose SFTP work runs at the same time; the others wait for a free worker.
  unsigned concurrent_transfers = 32;
  // Hosts connecting and logging in at the same time (see SshParallelOptions).
  std::size_t handshakes_in_flight = kHandshakesInFlight;
  // Passed on to every client (see KTSFTPClient).
  bool guard_destination = false;
};

}  // namespace kt
