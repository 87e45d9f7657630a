// KTSSHClient::shell: an interactive shell on a remote pseudo-terminal, wired to ours.
#include <libssh/callbacks.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "kt/remote/ssh.hpp"
#include "kt/host/terminal.hpp"

namespace kt {

namespace {

using namespace std::chrono_literals;

// How long to wait for the exit status of a shell whose session failed.
constexpr auto kStatusWaitAfterFailure = 5s;

// Gives nullopt when fd is not a terminal or reports zero columns, so no size is sent from an
// unknown size.
std::optional<winsize> terminal_size(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size;
}

// Works on a copy, so the saved mode stays intact for restoring later.
termios raw_mode(termios mode) {
  ::cfmakeraw(&mode);
  return mode;
}

[[noreturn]] void fail(const std::string& what, ssh_session s) { throw std::runtime_error(what + ": " + ssh_get_error(s)); }

// Sends all of `bytes`, waiting for room in the channel's window.
void send_all(ssh_session s, ssh_channel c, std::string_view bytes) {
  // ssh_channel_write may accept only part of the bytes while the window is full; the rest waits,
  // with no deadline, for the session to make room.
  while (!bytes.empty()) {
    const int n = ssh_channel_write(c, bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (n < 0) fail("sending to the shell", s);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (!bytes.empty()) wait_ssh(s, std::nullopt);
  }
}

// Holds references to the saved mode and the callback owned by shell(), so it must not outlive
// that call.
class ShellSession {
 public:
  ShellSession(ssh_session s, ssh_channel c, const std::optional<termios>& saved, std::optional<char> local_key,
               const KTSSHClient::LocalCallback& local_callback, bool debug)
      : s_(s), c_(c), saved_(saved), local_key_(local_key), local_callback_(local_callback), debug_(debug) {}

  // Each pass resends the pty size only when the columns or rows have changed. The loop ends when
  // the channel closes or reaches EOF, when local input ends, or when the remote output ends.
  void run() {
    set_raw();
    std::optional<winsize> sent_size;
    while (ssh_channel_is_open(c_) && !ssh_channel_is_eof(c_)) {
      if (auto size = terminal_size(STDIN_FILENO);
          size && (!sent_size || size->ws_col != sent_size->ws_col || size->ws_row != sent_size->ws_row)) {
        ssh_channel_change_pty_size(c_, size->ws_col, size->ws_row);  // a refusal is harmless
        sent_size = size;
      }
      // When data is already buffered the wait is skipped and the output is read at once. POLLOUT
      // is asked for only while libssh has writes pending, so an idle session blocks instead of
      // spinning.
      if (ssh_channel_poll(c_, 0) == 0) {
        std::array<pollfd, 2> fds{pollfd{ssh_get_fd(s_), POLLIN, 0}, pollfd{STDIN_FILENO, POLLIN, 0}};
        if (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING) fds[0].events |= POLLOUT;
        tasks::wait_fds(fds, std::nullopt);
        if (fds[1].revents && !forward_key()) break;
      }
      if (!forward_output()) break;
    }
  }

 private:
  // Without a saved mode (stdin is not a terminal) the terminal is left as it is.
  void set_raw() {
    if (!saved_) return;
    const termios mode = raw_mode(*saved_);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0)
      throw std::system_error(errno, std::generic_category(), "tcsetattr");
  }

  // False once the remote side has closed its output.
  bool forward_output() {
    char buffer[1024];
    // The final 0 selects the standard output stream of the channel.
    const int n = ssh_channel_read_nonblocking(c_, buffer, sizeof buffer, 0);
    if (n == SSH_EOF) return false;
    if (n < 0) fail("reading from the shell", s_);
    if (n > 0) {
      // Bytes go through unchanged: the terminal decodes them, and a character split
      // between two reads stays whole.
      write_to_terminal(STDOUT_FILENO, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    return true;
  }

  // False at the end of local input.
  bool forward_key() {
    char byte = 0;
    // Reads one byte per call, so each byte is sent to the shell as its own write.
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "reading the terminal");
    // The local callback gets the saved mode, or a zeroed termios, for running outside raw mode.
    // Raw mode is then set again and a carriage return is sent. The key byte itself still goes on
    // to the shell below.
    if (local_key_ && local_callback_) {
      if (debug_) std::fputs(fmt::format("local key {}, byte {}\r\n", int(*local_key_), int(byte)).c_str(), ::stdout);
      if (n == 1 && byte == *local_key_) {
        local_callback_(saved_.value_or(termios{}), s_);
        set_raw();
        send_all(s_, c_, "\r");
      }
    }
    if (n == 0) return false;
    send_all(s_, c_, std::string_view(&byte, 1));
    return true;
  }

  ssh_session s_;
  ssh_channel c_;
  const std::optional<termios>& saved_;
  std::optional<char> local_key_;
  const KTSSHClient::LocalCallback& local_callback_;
  bool debug_;
};

std::optional<termios> saved_terminal() {
  termios mode{};
  if (::tcgetattr(STDIN_FILENO, &mode) != 0) return std::nullopt;
  return mode;
}

}  // namespace

// Returns nullopt when connecting fails, and -1 when the shell gave no exit status. The terminal
// mode is saved before connecting, so it can be restored afterwards.
std::optional<int> KTSSHClient::shell(std::optional<char> local_key, const LocalCallback& local_callback, bool debug) {
  tasks::InterruptScope scope;
  install_ctrlc();
  const std::optional<termios> saved = saved_terminal();
  if (!connect(debug)) return std::nullopt;
  ssh_session s = ssh.get();

  SshChannel channel(ssh_channel_new(s));
  ssh_channel c = channel.get();
  std::optional<int> status;
  // The callback writes the exit code into status through userdata. The struct lives on the stack
  // for the whole call, including the drain loop below.
  ssh_channel_callbacks_struct callbacks{};
  callbacks.userdata = &status;
  callbacks.channel_exit_status_function = [](ssh_session, ssh_channel, int code, void* self) {
    *static_cast<std::optional<int>*>(self) = code;
  };
  ssh_callbacks_init(&callbacks);

  bool failed = false;
  // Any failure while opening, setting up or running the shell is printed, starting with "\r\n"
  // because the terminal may still be in raw mode.
  try {
    if (!c || drive_ssh(s, std::nullopt, [c] { return ssh_channel_open_session(c); }) != SSH_OK)
      fail("opening a channel", s);
    ssh_set_channel_callbacks(c, &callbacks);
    if (drive_ssh(s, std::nullopt, [c] { return ssh_channel_request_pty(c); }) != SSH_OK) fail("asking for a terminal", s);
    if (drive_ssh(s, std::nullopt, [c] { return ssh_channel_request_shell(c); }) != SSH_OK) fail("starting the shell", s);
    ShellSession(s, c, saved, local_key, local_callback, debug).run();
    ssh_channel_send_eof(c);
  } catch (const std::exception& error) {
    failed = true;
    write_to_terminal(STDOUT_FILENO, fmt::format("\r\n[Fatal Error] during SSH shell session {}", error.what()));
  }
  // TCSAFLUSH also discards input that was typed but not yet read.
  if (saved) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &*saved);

  // After a failure the wait for the status is limited to five seconds; otherwise it runs until
  // the status arrives, the channel closes or the connection drops.
  const tasks::Deadline limit = failed ? tasks::deadline_after(kStatusWaitAfterFailure) : std::nullopt;
  if (c) {
    SshPump pump(s);
    while (!status && !ssh_channel_is_closed(c) && ssh_is_connected(s)) {
      char discard[1024];
      // Output still arriving is read and dropped so the session keeps being processed until the
      // exit status comes in.
      while (ssh_channel_read_nonblocking(c, discard, sizeof discard, 0) > 0) {
      }
      if (!pump.wait(limit)) break;
    }
  }
  return status.value_or(-1);
}

}  // namespace kt
