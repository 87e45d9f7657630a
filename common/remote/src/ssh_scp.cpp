// KTSSHClient's SCP copies and their progress display. SCP is a one-host job in the
// caller's flow, so its session runs in blocking mode.
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "kt/host/progress.hpp"
#include "kt/remote/ssh.hpp"
#include "kt/host/utf8.hpp"

// libssh marks its SCP calls deprecated in favour of SFTP; SCP is what is asked for here.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace kt {

// Closes the transfer before freeing it. Being the deleter means that scp.reset in put_scp and
// get_scp also closes any earlier transfer.
void SshScpDeleter::operator()(ssh_scp scp) const noexcept {
  ssh_scp_close(scp);
  ssh_scp_free(scp);
}

namespace {

namespace fs = std::filesystem;

// Read and write size used in both directions.
constexpr std::size_t kChunk = 32 * 1024;
constexpr std::size_t kNameWidth = 15;

// One text as a Python list shows it: single quotes unless the text holds one and no
// double quote.
std::string quoted(const std::string& text) {
  // For example, it's becomes "it's", while a'b"c stays single-quoted as 'a\'b"c'. Backslashes are
  // doubled, and a newline is written as \n.
  const char quote = text.find('\'') != std::string::npos && text.find('"') == std::string::npos ? '"' : '\'';
  std::string out(1, quote);
  for (char c : text) {
    if (c == '\\' || c == quote) out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + quote;
}

// For example, {"a", "b"} gives ['a', 'b']. This is how start_scp shows the errors list.
std::string python_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quoted(items[i]);
  return out + "]";
}

[[noreturn]] void scp_failure(ssh_session s) { throw std::runtime_error(ssh_get_error(s)); }

// Masking keeps only the permission bits, which are passed to libssh as the remote mode.
int permissions(const fs::path& path) { return static_cast<int>(fs::status(path).permissions() & fs::perms::mask); }

// Byte offsets at which the characters of `name` start. A byte that is not part of valid
// UTF-8 counts as one character of its own.
std::vector<std::size_t> character_starts(std::string_view name) {
  std::vector<std::size_t> starts;
  // When the rest of the text fails to decode at its very first byte, that byte counts alone;
  // otherwise next_code_point moves past one whole code point. For example, "é" (two bytes) gives
  // the single start {0}.
  for (std::size_t pos = 0; pos < name.size();) {
    starts.push_back(pos);
    const auto error = utf8::find_error(name.substr(pos));
    if (error && error->position == 0)
      ++pos;
    else
      utf8::next_code_point(name, pos);
  }
  return starts;
}

}  // namespace

// The last path component, padded or cut to exactly 15 characters.
std::string scp_display_name(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const auto starts = character_starts(name);
  // A name under 15 characters is padded with one space per missing character, so "a.txt" gets 10
  // spaces. A longer name keeps 12 characters plus "...", which totals 15. The cut falls on a
  // character start, so no UTF-8 sequence is split.
  if (starts.size() < kNameWidth) return name + std::string(kNameWidth - starts.size(), ' ');
  if (starts.size() > kNameWidth) return name.substr(0, starts[kNameWidth - 3]) + "...";
  return name;
}

// Must run before put_scp or get_scp. Blocking mode makes each libssh SCP call wait until it
// completes, and the progress flag is kept for the transfers that follow.
void KTSSHClient::start_scp(bool progress) {
  if (!connect()) throw std::runtime_error("Failure in SSH connection " + python_list(errors));
  ssh_set_blocking(ssh.get(), 1);
  scp_progress_ = progress;
}

namespace {

class ScpPush {
 public:
  ScpPush(ssh_session s, ssh_scp scp, KTSSHClient& client, bool progress)
      : s_(s), scp_(scp), client_(client), progress_(progress) {}

  // Directories go depth-first: announce, push their contents, then leave. This nesting is what
  // SCP expects. A directory without recursive throws.
  void push(const fs::path& source, bool recursive) {
    if (fs::is_directory(source)) {
      if (!recursive) throw std::runtime_error(fmt::format("{}: not a regular file", source.string()));
      if (ssh_scp_push_directory(scp_, source.filename().c_str(), permissions(source)) != SSH_OK) scp_failure(s_);
      for (const auto& entry : fs::directory_iterator(source)) push(entry.path(), recursive);
      if (ssh_scp_leave_directory(scp_) != SSH_OK) scp_failure(s_);
      return;
    }
    push_file(source);
  }

 private:
  // The size is fixed before sending and announced in the header, and the loop sends exactly that
  // many bytes. If the file gets shorter meanwhile, a read returns nothing and this throws.
  void push_file(const fs::path& source) {
    std::ifstream in(source, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("Cannot read {}", source.string()));
    const auto size = static_cast<long long>(fs::file_size(source));
    if (ssh_scp_push_file64(scp_, source.filename().c_str(), static_cast<uint64_t>(size), permissions(source)) != SSH_OK)
      scp_failure(s_);
    std::vector<char> buffer(kChunk);
    long long sent = 0;
    // Reporting at zero makes the bar appear before any data is sent.
    report(source, size, sent);
    while (sent < size) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      const auto n = in.gcount();
      if (n <= 0) throw std::runtime_error(fmt::format("Cannot read {}", source.string()));
      if (ssh_scp_write(scp_, buffer.data(), static_cast<std::size_t>(n)) != SSH_OK) scp_failure(s_);
      sent += n;
      report(source, size, sent);
    }
  }

  void report(const fs::path& file, long long size, long long sent) {
    if (progress_) client_.progress_scp({.filename = file.string(), .size = size, .sent = sent});
  }

  ssh_session s_;
  ssh_scp scp_;
  KTSSHClient& client_;
  bool progress_;
};

}  // namespace

// Sources are pushed in the given order into dest.
void KTSSHClient::put_scp(const std::vector<std::string>& source, const std::string& dest, bool recursive) {
  ssh_session s = ssh.get();
  scp.reset(ssh_scp_new(s, SSH_SCP_WRITE | (recursive ? SSH_SCP_RECURSIVE : 0), dest.c_str()));
  if (!scp || ssh_scp_init(scp.get()) != SSH_OK) scp_failure(s);
  ScpPush push(s, scp.get(), *this, scp_progress_);
  for (const auto& path : source) push.push(path, recursive);
}

// Reads server requests until EOF. Warnings are skipped, and ENDDIR pops one level. A name is
// checked before it is accepted, so no server name can place a file outside dest.
void KTSSHClient::get_scp(const std::string& source, const std::string& dest, bool recursive) {
  ssh_session s = ssh.get();
  scp.reset(ssh_scp_new(s, SSH_SCP_READ | (recursive ? SSH_SCP_RECURSIVE : 0), source.c_str()));
  if (!scp || ssh_scp_init(scp.get()) != SSH_OK) scp_failure(s);
  // Into an existing directory files keep their names; otherwise the first file is `dest`.
  std::vector<fs::path> directories;
  // An existing dest becomes the base of the directory stack. Otherwise the first entry is written
  // to dest itself, and if it is a directory it becomes the base.
  if (fs::is_directory(dest)) directories.emplace_back(dest);
  std::vector<char> buffer(kChunk);
  for (;;) {
    const int request = ssh_scp_pull_request(scp.get());
    if (request == SSH_SCP_REQUEST_EOF) break;
    if (request == SSH_ERROR) scp_failure(s);
    if (request == SSH_SCP_REQUEST_WARNING) continue;
    if (request == SSH_SCP_REQUEST_ENDDIR) {
      // The guard stops a surplus ENDDIR from emptying a stack that has already been drained.
      if (!directories.empty()) directories.pop_back();
      continue;
    }
    const char* announced = ssh_scp_request_get_filename(scp.get());
    const std::string name = announced ? announced : "";
    if (name.empty() || name.find('/') != std::string::npos || name == ".." || name == ".")
      throw std::runtime_error(fmt::format("Refusing unsafe name from the server: {}", name));
    // For example, with dest "out" as an existing directory, a directory "d" holding file "f" ends
    // up as out/d and out/d/f.
    const fs::path target = directories.empty() ? fs::path(dest) : directories.back() / name;
    ssh_scp_accept_request(scp.get());
    if (request == SSH_SCP_REQUEST_NEWDIR) {
      fs::create_directories(target);
      directories.push_back(target);
      continue;
    }
    // Progress is shown under the server's name, not under the local target.
    const auto size = static_cast<long long>(ssh_scp_request_get_size64(scp.get()));
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(fmt::format("Cannot write {}", target.string()));
    long long received = 0;
    if (scp_progress_) progress_scp({.filename = name, .size = size, .sent = received});
    while (received < size) {
      const int n = ssh_scp_read(scp.get(), buffer.data(), buffer.size());
      if (n < 0) scp_failure(s);
      out.write(buffer.data(), n);
      received += n;
      if (scp_progress_) progress_scp({.filename = name, .size = size, .sent = received});
    }
    // The writes in the loop are not checked one by one; the flush reports whether any of them
    // failed.
    if (!out.flush()) throw std::runtime_error(fmt::format("Cannot write {}", target.string()));
    // Only the permission bits: a setuid, setgid or sticky bit from the remote side is dropped.
    fs::permissions(target, static_cast<fs::perms>(ssh_scp_request_get_permissions(scp.get())) & fs::perms::all);
  }
}

// Finishes the bar of the last file, if there was one.
void KTSSHClient::stop_scp() {
  if (scp_pbar) scp_pbar->finish();
  scp_pbar.reset();
}

// Reports missing any field are ignored. A new file name starts a new bar; later reports for the
// same file advance it by the bytes sent since the last report. For example, reports of 0, 32768
// and 40000 create the bar, then advance it by 32768 and then by 7232.
void KTSSHClient::progress_scp(const ScpProgress& progress) {
  const auto& [filename, size, sent] = progress;
  if (!filename || !size || !sent) return;
  if (filename != scp_last_file) {
    if (scp_pbar) scp_pbar->finish();
    scp_pbar = std::make_unique<ProgressBar>(scp_display_name(*filename), static_cast<std::uint64_t>(*size),
                                             STDERR_FILENO, ProgressBar::Style::transfer,
                                             static_cast<std::uint64_t>(*sent));
    scp_last_file = filename;
  } else if (scp_pbar) {
    scp_pbar->advance(static_cast<std::uint64_t>(*sent - scp_last_sent));
  }
  scp_last_sent = *sent;
  scp_last_size = *size;
}

}  // namespace kt
