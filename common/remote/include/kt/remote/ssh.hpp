#pragma once
// One SSH connection from this machine to one host, made for one job: run one command and
// stream or collect its output, open an interactive shell, or copy files with SCP.
//
// Connecting and authenticating wait through the cooperative scheduler (kt/tasks.hpp), so
// clients running in separate tasks connect to all their hosts at the same time: an
// unreachable host costs one connect time limit for a whole fan-out, not one per host.
#include <termios.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kt/remote/ssh_handles.hpp"
#include "kt/host/secrets.hpp"
#include "kt/host/tasks.hpp"

namespace kt {

class ProgressBar;

// What the SSH and SFTP clients read of a remoted key: the port and login name of the
// remoted SSH service, and the private key with its certificate attached. When present it is
// the only credential used.
struct RemotedKey {
  int port = 22;
  std::string username;
  SshKey pk;
};

// A private key read from an OpenSSH or PEM key file without a passphrase; throws
// std::runtime_error when it cannot be read.
SshKey load_private_key(const std::string& path);

// Attaches the certificate in the OpenSSH public-key-line file `path` to `key`; throws
// std::runtime_error when the file is no certificate for this key.
void attach_certificate(SshKey& key, const std::string& path);

// ---- connecting (shared with the SFTP client) --------------------------------------------

// What the logins of many hosts share, read once instead of once per host: the known-hosts
// lists, indexed by host name, and the user's key files.
class LoginMaterial {
 public:
  // The user's ~/.ssh/known_hosts, those of `global_known_hosts` that exist, and the key files
  // ~/.ssh/id_ed25519, id_ecdsa and id_rsa that open without a passphrase.
  static std::shared_ptr<const LoginMaterial> load(const std::vector<std::string>& global_known_hosts);

  // One known-hosts list: the lines that may name any host (patterns, hashed names, markers)
  // and the others by each name they list, in lower case.
  struct KnownHosts {
    std::string path;
    std::string general;
    std::unordered_map<std::string, std::string> by_name;
    // Lines with negated patterns ("!name"): libssh takes a negated match for a match, so a
    // line is handed on only for a host none of its negations names.
    struct Excepting {
      std::vector<std::string> negated;  // the patterns without their "!", in small letters
      std::string entry;
    };
    std::vector<Excepting> excepting;
    // Every line that can concern host:port.
    std::string lines_for(const std::string& host, int port) const;
  };
  std::vector<KnownHosts> known_hosts;  // the user's list first
  std::vector<SshKey> keys;
  // Looked up once: libssh would ask the user database for them on every login.
  std::string local_user;
  std::string ssh_dir;
  bool lists_by_fd = false;  // each login gets its own lines through /proc/self/fd
};

// How to reach and log in to one host.
// How many hosts of a fan-out connect and log in at the same time by default. A login costs
// the client about 1.5 ms of CPU and waits for the network and the server between its
// steps; this many keep one core busy on a loaded server node while no host's time limits
// run as it waits for the client (bench/README.md, "Admission").
inline constexpr std::size_t kHandshakesInFlight = 64;

struct SshLogin {
  std::string host;
  int port = 22;
  double timeout = 2;  // seconds allowed for the TCP connection
  std::optional<std::string> username;  // none: the local user's name
  std::optional<Secret> password;       // held in memory only
  bool allow_agent = true;
  bool compress = false;
  // Accept a host whose key no known-hosts list holds (remembered for this connection only).
  // A host presenting a key that differs from its listed one is refused regardless.
  bool accept_unknown_host = false;
  std::shared_ptr<const RemotedKey> remoted_key;  // replaces every other credential
  // Known-hosts lists besides the user's own ~/.ssh/known_hosts; missing files are skipped.
  std::vector<std::string> global_known_hosts{"/etc/ssh/ssh_known_hosts"};
  // Seconds allowed for the SSH handshake and the login once TCP is connected, so that a
  // host that accepts connections but never answers cannot hold a fan-out forever.
  double handshake_timeout = 15;
  // Read once for many logins; none: read for this login alone.
  std::shared_ptr<const LoginMaterial> material;
  // Shared by the logins of a fan-out: connecting, the handshake and the login wait here
  // for a place, and their time limits start once they have one. None: no wait.
  std::shared_ptr<tasks::Admission> handshakes;
};

struct SshFailure {
  bool authentication = false;  // the server refused every credential offered
  std::string text;             // one line; empty for an interrupt
  std::string trace;            // several lines: what was being done, and the details
};

// Opens a connection and logs in. The session is left in non-blocking mode; its waits go
// through the task scheduler. Raises CtrlCInterrupt when interrupted.
std::variant<SshSession, SshFailure> open_ssh_session(const SshLogin& login);

// A libssh call repeated until it stops answering `again`, waiting for the session's socket
// between attempts; none when the deadline passed first.
std::optional<int> drive_ssh(ssh_session session, tasks::Deadline deadline,
                             const std::function<int()>& call, int again = SSH_AGAIN);

// Waits until the session's socket is ready for what libssh wants to do next.
bool wait_ssh(ssh_session session, tasks::Deadline deadline);

// Lets a session take in whatever has arrived on its socket. libssh's channel reads stop
// doing so once the remote side has sent end-of-file, yet the exit status and the close
// still follow; without this, a readable socket would never be drained.
class SshPump {
 public:
  explicit SshPump(ssh_session session);
  ~SshPump();
  SshPump(const SshPump&) = delete;
  SshPump& operator=(const SshPump&) = delete;

  // Waits for the socket (as wait_ssh) and processes what came; false at the deadline.
  bool wait(tasks::Deadline deadline);

 private:
  ssh_session session_;
  ssh_event event_;
};

// The running user's home: $HOME, else the user database's entry.
std::string user_home();

// ---- the client ----------------------------------------------------------------------------

// What a command may send back before it is cut off as failed (a message in the client's
// `errors`, no lines kept): the bytes of both streams together, the bytes of one line and
// the lines of both streams together (not in raw mode). 0: no bound. A host that may not be
// trusted cannot make this program hold more than that, nor hand a callback more lines.
struct OutputBounds {
  std::size_t total = 0;
  std::size_t line = 0;
  std::size_t lines = 0;
};

// How a KTSSHClient reaches and logs in to its host; the fields are named when filled:
// KTSSHClient client(host, {.timeout = 1, .password = std::move(typed)}).
struct SshClientOptions {
  int port = 22;       // replaced by the remoted key's port
  double timeout = 2;  // seconds allowed for the TCP connection
  // None: the local user's name. Replaced by the remoted key's.
  std::optional<std::string> username;
  std::optional<Secret> password;  // held in memory only
  tasks::TaskHandle thread;        // the task that runs the client, set by the fan-out
  bool allow_agent = true;
  bool compress = false;
  bool ignore_host_key = false;                      // accept a host that no known-hosts list holds
  std::shared_ptr<const RemotedKey> kt_remoted_key;  // the only credential when present
  bool catch_ctrlc = true;  // run_command and shell install the interrupt handler
  // See SshLogin.
  double handshake_timeout = 15;
  // Unbounded unless set.
  OutputBounds output_bounds;
  // Read once for many logins; none: read for this login alone.
  std::shared_ptr<const LoginMaterial> login_material;
  // See SshLogin; set by the fan-out.
  std::shared_ptr<tasks::Admission> handshakes;
};

class KTSSHClient;

// What the SCP client reports of the file it copies; nothing is shown while any is missing.
struct ScpProgress {
  std::optional<std::string> filename;
  std::optional<long long> size;  // bytes
  std::optional<long long> sent;  // bytes so far
};

// What one run_command does with the command and its output.
struct SshCommandOptions {
  using HeaderCallback = std::function<void(KTSSHClient& client)>;
  // (client, "stdout" or "stderr", line); in raw mode the "line" is a whole received piece.
  using OutputCallback = std::function<void(KTSSHClient& client, std::string_view stream, std::string_view line)>;

  std::optional<std::string> stdin;  // sent to the command, then end of input
  bool realtime = false;             // the output callback sees each line as it arrives
  HeaderCallback header_callback;
  OutputCallback output_callback;
  bool debug = false;  // full failure traces
  bool raw = false;    // output kept as bytes, not UTF-8 text
  // False: `stdout` and `stderr` stay empty and nothing of the output is held beyond the
  // piece being read, for a streaming caller that keeps what it needs from the callback.
  bool keep_output = true;
};

class KTSSHClient {
 public:
  using HeaderCallback = SshCommandOptions::HeaderCallback;
  using OutputCallback = SshCommandOptions::OutputCallback;
  using LocalCallback = std::function<void(const termios& saved, ssh_session session)>;

  explicit KTSSHClient(std::string host, SshClientOptions options = {});
  KTSSHClient(const KTSSHClient&) = delete;
  KTSSHClient& operator=(const KTSSHClient&) = delete;
  ~KTSSHClient();

  // Opens a fresh connection and logs in; false after a message was added to `errors`.
  bool connect(bool debug = false);

  // False when connecting or starting the command failed, otherwise true (also after an
  // interrupt). Results land in `stdout`, `stderr`, `exit_code` and `errors`.
  bool run_command(const std::string& command, const SshCommandOptions& options = {});

  // An interactive shell on a pseudo-terminal wired to this terminal. The remote exit status,
  // or none when connecting failed.
  std::optional<int> shell(std::optional<char> local_key = {}, const LocalCallback& local_callback = {},
                           bool debug = false);

  // The SIGINT handler: the interrupt surfaces as CtrlCInterrupt at the next wait point.
  static void ctrlc(int signum);

  // SCP copies over a connection of their own. Failures reach the caller as
  // std::runtime_error.
  void start_scp(bool progress = true);
  void put_scp(const std::vector<std::string>& source, const std::string& dest, bool recursive = false);
  void get_scp(const std::string& source, const std::string& dest, bool recursive = false);
  void stop_scp();
  void progress_scp(const ScpProgress& progress);

  std::shared_ptr<const RemotedKey> kt_remoted_key;
  SshSession ssh;
  int port;
  std::string host;
  double timeout;
  std::optional<std::string> username;
  std::optional<Secret> password;
  tasks::TaskHandle thread;
  bool allow_agent;
  bool compress;
  bool ignore_host_key;
  bool catch_ctrlc;
  std::optional<std::string> last_command;
  std::vector<std::string> stdout;  // lines; byte strings in raw mode
  std::vector<std::string> stderr;
  std::vector<std::string> errors;
  int exit_code = 0;
  std::unique_ptr<ProgressBar> scp_pbar;
  std::optional<std::string> scp_last_file;
  long long scp_last_sent = 0;
  long long scp_last_size = 0;
  SshScp scp;
  double handshake_timeout;
  OutputBounds output_bounds;
  std::shared_ptr<const LoginMaterial> login_material;
  std::shared_ptr<tasks::Admission> handshakes;

 private:
  SshLogin login() const;
  void install_ctrlc() const;
  void deliver_collected(const HeaderCallback& header_callback, const OutputCallback& output_callback);
  bool fresh_session_ = true;
  bool scp_progress_ = false;
};

// Splits output into lines at LF, CR LF or a lone CR; line ends are dropped, a last line
// without an end counts, an empty text gives no lines.
std::vector<std::string> split_output_lines(std::string_view text);

// The name an SCP progress bar shows: the last path component, padded with spaces or cut
// (first 12 characters and "...") to exactly 15 characters.
std::string scp_display_name(const std::string& path);

// `bytes` as UTF-8 text with every byte sequence that is not valid UTF-8 left out.
std::string drop_invalid_utf8(std::string_view bytes);

}  // namespace kt
