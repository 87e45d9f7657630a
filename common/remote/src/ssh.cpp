// KTSSHClient: connecting, running one command and reading its output.
#include "kt/remote/ssh.hpp"

#include <libssh/callbacks.h>
#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <utility>

#include "kt/host/progress.hpp"
#include "kt/host/secrets.hpp"
#include "kt/host/utf8.hpp"

namespace kt {

namespace {

constexpr std::size_t kPiece = 4096;

// How long output may stay quiet after the exit status before the command counts as ended:
// a background process the command started may keep its output open for good.
constexpr auto kQuietAfterExit = std::chrono::seconds(2);

// Cuts a byte stream into lines as it arrives; a line, or a UTF-8 sequence, that spans two
// pieces is joined before it is handed on.
class LineAssembler {
 public:
  using Emit = std::function<void(std::string line)>;

  explicit LineAssembler(bool raw) : raw_(raw) {}

  void feed(std::string_view bytes, const Emit& emit) {
    for (char c : bytes) {
      if (std::exchange(pending_cr_, false) && c == '\n') continue;  // the LF of a CR LF
      if (c == '\r' || c == '\n') {
        pending_cr_ = c == '\r';
        emit(take());
      } else {
        line_ += c;
      }
    }
  }

  void finish(const Emit& emit) {
    if (!line_.empty()) emit(take());
  }

 private:
  std::string take() {
    std::string line = std::exchange(line_, {});
    return raw_ ? line : drop_invalid_utf8(line);
  }

  bool raw_;
  std::string line_;
  bool pending_cr_ = false;
};

// The exit status reaches us through the channel's request callbacks.
struct ChannelEnd {
  std::optional<int> status;
  bool signalled = false;
  ssh_channel_callbacks_struct callbacks{};

  ChannelEnd() {
    callbacks.userdata = this;
    callbacks.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* self) {
      static_cast<ChannelEnd*>(self)->status = status;
    };
    callbacks.channel_exit_signal_function = [](ssh_session, ssh_channel, const char*, int, const char*, const char*,
                                                void* self) { static_cast<ChannelEnd*>(self)->signalled = true; };
    ssh_callbacks_init(&callbacks);
  }
};

// One stream of the command: what arrived, and its lines for a streaming callback.
struct StreamBuffer {
  std::string_view name;
  bool is_stderr;
  std::string bytes;  // what arrived; only the piece being read unless output is kept
  LineAssembler lines;
  std::size_t received = 0;   // bytes that arrived
  std::size_t line_ends = 0;  // lines ended so far (a CR LF ends one)
  bool pending_cr = false;
  std::size_t open_line = 0;  // bytes since the last line end
};

// How a command's run ended.
enum class CommandEnd { ended, lost, overflow };


}  // namespace

std::string drop_invalid_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto error = utf8::find_error(bytes);
    if (!error) {
      text += bytes;
      break;
    }
    text += bytes.substr(0, error->position);
    bytes.remove_prefix(error->position + 1);
  }
  return text;
}

std::vector<std::string> split_output_lines(std::string_view text) {
  std::vector<std::string> lines;
  LineAssembler assembler(true);
  const auto keep = [&lines](std::string line) { lines.push_back(std::move(line)); };
  assembler.feed(text, keep);
  assembler.finish(keep);
  return lines;
}

KTSSHClient::KTSSHClient(std::string host_, SshClientOptions options)
    : kt_remoted_key(std::move(options.kt_remoted_key)),
      port(kt_remoted_key ? kt_remoted_key->port : options.port),
      host(std::move(host_)),
      timeout(options.timeout),
      username(kt_remoted_key ? std::optional<std::string>(kt_remoted_key->username)
                              : std::move(options.username)),
      password(std::move(options.password)),
      thread(std::move(options.thread)),
      allow_agent(options.allow_agent),
      compress(options.compress),
      ignore_host_key(options.ignore_host_key),
      catch_ctrlc(options.catch_ctrlc),
      handshake_timeout(options.handshake_timeout),
      output_bounds(options.output_bounds),
      login_material(std::move(options.login_material)),
      handshakes(std::move(options.handshakes)) {}

KTSSHClient::~KTSSHClient() = default;  // the progress bar is known only here

SshLogin KTSSHClient::login() const {
  SshLogin login;
  login.host = host;
  login.port = port;
  login.timeout = timeout;
  login.username = username;
  login.password = password;
  login.allow_agent = allow_agent;
  login.compress = compress;
  login.accept_unknown_host = ignore_host_key;
  login.remoted_key = kt_remoted_key;
  login.handshake_timeout = handshake_timeout;
  login.material = login_material;
  login.handshakes = handshakes;
  return login;
}

bool KTSSHClient::connect(bool debug) {
  std::variant<SshSession, SshFailure> opened;
  try {
    opened = open_ssh_session(login());
  } catch (const CtrlCInterrupt&) {
    opened = SshFailure{false, "", "interrupted while connecting"};
  }
  if (auto* session = std::get_if<SshSession>(&opened)) {
    ssh = std::move(*session);
    return true;
  }
  const auto& failure = std::get<SshFailure>(opened);
  if (failure.authentication)
    errors.push_back(failure.text + " Check SSH keys or use --password argument");
  else if (debug)
    errors.push_back(fmt::format("Failed to connect to {}:\n{}", host, failure.trace));
  else
    errors.push_back(fmt::format("Failed to connect to {}: {}", host, failure.text));
  return false;
}

void KTSSHClient::ctrlc(int) { tasks::post_interrupt(); }

void KTSSHClient::install_ctrlc() const {
  if (!catch_ctrlc) return;
  struct sigaction action {};
  action.sa_handler = &KTSSHClient::ctrlc;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
}

namespace {

// The input, output and end of one running command.
class CommandIo {
 public:
  CommandIo(ssh_session s, ssh_channel c, const ChannelEnd& end, KTSSHClient& client,
            const SshCommandOptions& options)
      : s_(s),
        c_(c),
        end_(end),
        input_(options.stdin.value_or("")),
        client_(client),
        raw_(options.raw),
        realtime_(options.realtime),
        keep_(options.keep_output),
        callback_(options.output_callback),
        debug_(options.debug) {}

  // Until the command has ended, the connection failed, or the output went beyond its
  // bounds (`overflow()` says how). Each pass reads at most one piece per stream and then
  // lets the other tasks run.
  CommandEnd run() {
    tasks::Clock::time_point quiet_since = tasks::Clock::now();
    for (;;) {
      bool sent = false;
      tasks::run_on_shared_stack([&] { sent = feed_input(); });
      const int read = read_pass();
      if (overflow_) return CommandEnd::overflow;
      if (read < 0) return CommandEnd::lost;
      if (ended()) {
        while (read_pass() > 0) {
        }
        if (overflow_) return CommandEnd::overflow;
        return end_.status || end_.signalled || ssh_is_connected(s_) ? CommandEnd::ended : CommandEnd::lost;
      }
      if (sent || read > 0) {
        quiet_since = tasks::Clock::now();
        tasks::yield();
      } else if (!exited()) {
        quiet_since = tasks::Clock::now();
        pump_.wait(std::nullopt);
      } else if (!pump_.wait(quiet_since + kQuietAfterExit)) {
        if (debug_)
          std::fputs(fmt::format("{}: output still open {} s after the command's exit status; not waiting for it\n",
                                 client_.host, kQuietAfterExit.count())
                         .c_str(),
                     ::stderr);
        return CommandEnd::ended;
      }
    }
  }

  // What went beyond the bounds, once the run ended with CommandEnd::overflow.
  const std::string& overflow() const { return overflow_description_; }

  // Without a status the command was killed by a signal or its channel closed early.
  int exit_code() const { return end_.status.value_or(-1); }

  // Hands a streaming callback the last lines that had no line end.
  void finish_lines() {
    if (!realtime_ || !callback_ || raw_) return;
    for (auto& stream : streams_)
      stream.lines.finish([&](std::string line) { callback_(client_, stream.name, line); });
  }

  std::vector<std::string> lines(int stream) const {
    auto lines = split_output_lines(streams_[stream].bytes);
    if (!raw_)
      for (auto& line : lines) line = drop_invalid_utf8(line);
    return lines;
  }

 private:
  // sshd may send the exit status before the last output, so the command has ended only
  // when the output has reached its end as well (or the channel closed).
  bool ended() const { return ssh_channel_is_closed(c_) || (exited() && ssh_channel_is_eof(c_)); }
  bool exited() const { return end_.status || end_.signalled; }

  // Sends what the remote window takes; an empty input leaves the sending side open.
  bool feed_input() {
    if (input_.empty() || !input_open_) return false;
    const std::size_t room = std::min<std::size_t>(ssh_channel_window_size(c_), input_.size() - sent_);
    const int n = room ? ssh_channel_write(c_, input_.data() + sent_, static_cast<uint32_t>(room)) : 0;
    if (n > 0) sent_ += static_cast<std::size_t>(n);
    if (n < 0 || sent_ == input_.size()) {
      ssh_channel_send_eof(c_);
      input_open_ = false;
    }
    return n > 0;
  }

  // Bytes read from both streams, or -1 when the connection failed; nothing more once the
  // output went beyond its bounds.
  int read_pass() {
    int total = 0;
    for (auto& stream : streams_) {
      if (overflow_) return total;
      const int n = read_piece(stream);
      if (n < 0) return -1;
      total += n;
    }
    return total;
  }

  // Notes a piece that takes the output beyond its bounds; true when it does.
  bool beyond_bounds(StreamBuffer& stream, std::string_view piece) {
    const std::size_t end = piece.find_last_of("\r\n");
    stream.open_line = end == std::string_view::npos ? stream.open_line + piece.size() : piece.size() - end - 1;
    stream.received += piece.size();
    for (const char c : piece) {
      if (std::exchange(stream.pending_cr, c == '\r') && c == '\n') continue;  // the LF of a CR LF
      if (c == '\r' || c == '\n') ++stream.line_ends;
    }
    const OutputBounds& bounds = client_.output_bounds;
    const std::size_t total = streams_[0].received + streams_[1].received;
    if (bounds.total != 0 && total > bounds.total) {
      overflow_description_ = fmt::format("more than {} bytes of output", bounds.total);
    } else if (bounds.line != 0 && !raw_ && stream.open_line > bounds.line) {
      overflow_description_ = fmt::format("a line of more than {} bytes", bounds.line);
    } else if (bounds.lines != 0 && !raw_ && streams_[0].line_ends + streams_[1].line_ends > bounds.lines) {
      overflow_description_ = fmt::format("more than {} lines of output", bounds.lines);
    } else {
      return false;
    }
    overflow_ = true;
    return true;
  }

  // The library's part runs on the shared stack; the callbacks, which may wait, on the task's.
  int read_piece(StreamBuffer& stream) {
    const std::size_t before = stream.bytes.size();
    int n = 0;
    tasks::run_on_shared_stack([&] { n = receive(stream); });
    if (n <= 0) return n == SSH_EOF ? 0 : n;
    const std::string_view piece = std::string_view(stream.bytes).substr(before);
    // Nothing of an output beyond its bounds is handed on.
    if (beyond_bounds(stream, piece)) return n;
    if (realtime_ && callback_) {
      if (raw_)
        callback_(client_, stream.name, piece);
      else
        stream.lines.feed(piece, [&](std::string line) { callback_(client_, stream.name, line); });
    }
    if (!keep_) stream.bytes.clear();
    return n;
  }

  // Appends to the stream's bytes no more than has arrived, so no buffer sits on a stack.
  int receive(StreamBuffer& stream) {
    const int ready = ssh_channel_poll(c_, stream.is_stderr);
    if (ready <= 0) return ready;
    const std::size_t before = stream.bytes.size();
    stream.bytes.resize(before + std::min<std::size_t>(static_cast<std::size_t>(ready), kPiece));
    const int n = ssh_channel_read_nonblocking(c_, stream.bytes.data() + before,
                                               static_cast<uint32_t>(stream.bytes.size() - before), stream.is_stderr);
    stream.bytes.resize(before + static_cast<std::size_t>(std::max(n, 0)));
    return n;
  }

  ssh_session s_;
  ssh_channel c_;
  const ChannelEnd& end_;
  std::string input_;
  std::size_t sent_ = 0;
  bool input_open_ = true;
  KTSSHClient& client_;
  bool raw_;
  bool realtime_;
  bool keep_;
  const KTSSHClient::OutputCallback& callback_;
  bool debug_;
  SshPump pump_{s_};
  bool overflow_ = false;
  std::string overflow_description_;
  std::array<StreamBuffer, 2> streams_{StreamBuffer{"stdout", false, {}, LineAssembler(raw_)},
                                       StreamBuffer{"stderr", true, {}, LineAssembler(raw_)}};
};

// Opens a session channel and starts the command on it; empty when either step fails.
// The exit status may come in the same read as the reply to the start, so `end` listens
// from before the start.
SshChannel start_command(ssh_session s, const std::string& command, ChannelEnd& end, tasks::Deadline deadline) {
  SshChannel channel(ssh_channel_new(s));
  ssh_channel c = channel.get();
  if (!c || drive_ssh(s, deadline, [c] { return ssh_channel_open_session(c); }) != SSH_OK) return {};
  ssh_set_channel_callbacks(c, &end.callbacks);
  if (drive_ssh(s, deadline, [&] { return ssh_channel_request_exec(c, command.c_str()); }) != SSH_OK) return {};
  return channel;
}

}  // namespace

bool KTSSHClient::run_command(const std::string& command, const SshCommandOptions& options) {
  tasks::InterruptScope scope;
  last_command = command;
  install_ctrlc();
  if (!connect(options.debug)) return false;

  ChannelEnd end;
  SshChannel channel;
  try {
    channel = start_command(ssh.get(), command, end, tasks::deadline_after(tasks::seconds(handshake_timeout)));
  } catch (const CtrlCInterrupt&) {
  }
  if (!channel) {
    errors.push_back(fmt::format("Failed to run {} ({})", host, command));
    return false;
  }

  bool ended = false;
  {
    CommandIo io(ssh.get(), channel.get(), end, *this, options);
    try {
      const CommandEnd how = io.run();
      ended = how != CommandEnd::lost;
      if (how == CommandEnd::ended) {
        exit_code = io.exit_code();
      } else if (how == CommandEnd::overflow) {
        // The command is left unfinished: its output is not this program's to hold.
        exit_code = end.status.value_or(-1);
        errors.push_back(fmt::format("Output of {} cut off: {}", host, io.overflow()));
      } else {
        if (end.status) exit_code = *end.status;  // it came before the connection went
        errors.push_back(fmt::format("Connection to {} lost: {}", host, ssh_get_error(ssh.get())));
      }
    } catch (const CtrlCInterrupt&) {
      std::fputs(fmt::format("<ctrl-c> sent to {}\n", host).c_str(), ::stdout);
      std::fflush(::stdout);
      errors.push_back("<ctrl-c> interrupt");
    }
    if (io.overflow().empty()) {
      io.finish_lines();
      if (options.keep_output) {
        stdout = io.lines(0);
        stderr = io.lines(1);
      }
    }
  }
  if (ended) {
    tasks::run_on_shared_stack([&] {
      ssh_channel_close(channel.get());
      channel.reset();
      ssh.reset();
    });
  }
  if (!options.realtime && options.output_callback)
    deliver_collected(options.header_callback, options.output_callback);
  return true;
}

// An interrupt while these run is not caught here: it reaches the caller.
void KTSSHClient::deliver_collected(const HeaderCallback& header_callback, const OutputCallback& output_callback) {
  if ((!stdout.empty() || !stderr.empty()) && header_callback) {
    tasks::check_interrupt();
    header_callback(*this);
  }
  for (auto [name, lines] : {std::pair{"stdout", &stdout}, std::pair{"stderr", &stderr}})
    for (const auto& line : *lines) {
      tasks::check_interrupt();
      output_callback(*this, name, line);
    }
}

}  // namespace kt
