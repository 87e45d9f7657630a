/*
 * Test support for release and update-service tests: small file and shell helpers, a test CA made
 * by a shell script, and gzip tar archives written through libarchive with member names kept
 * exactly as given, including hostile ones. UpdateServiceDouble starts the Python HTTPS double as
 * a child process in its own temporary root. It learns the child's port from a "port N" line on a
 * pipe. Tests steer the double through routes.json in that root and read back what it logged in
 * requests.log. The destructor terminates and reaps the child, and only the process that built the
 * object does so.
 */
#pragma once
// Test support for the update service: a test CA made with openssl, the HTTPS double of
// tests/fixtures/update_service/server.py on loopback, temporary folders and real tarballs.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kt/host/json.hpp"
#include "fixtures/temp_dir.hpp"

// Passed to posix_spawnp so the double runs with this process's environment.
extern char** environ;

namespace kt::testing {

namespace fs = std::filesystem;

// A fresh folder under /tmp, removed with everything in it.

inline std::string read_text(const fs::path& path) {
  // Reads the whole file in binary mode, so the bytes of a tarball come back unchanged.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
  // Creating parent folders first lets tests write straight into nested paths that do not exist
  // yet, such as a stale release directory.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Standard output of a shell command line; throws when it fails.
inline std::string shell(const std::string& command) {
  // With pclose as the deleter, the pipe is closed even when a read or a throw leaves early.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buffer[4096];
  // Reads until fread returns 0, that is, at end of output.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
    out.append(buffer, n);
  }
  // release() hands the stream to pclose exactly once, so the deleter does not close it a second
  // time; any non-zero wait status, such as a non-zero exit, throws.
  const int status = ::pclose(pipe.release());
  if (status != 0) throw std::runtime_error("command failed: " + command);
  return out;
}

// The digest as sha256sum computes it.
inline std::string sha256sum(const fs::path& path) {
  // sha256sum prints the 64 hex digits first, followed by the file name, so only that prefix is
  // kept.
  return shell("sha256sum '" + path.string() + "'").substr(0, 64);
}

// CA and server certificate made by tests/fixtures/update_service/make-certs.sh.
struct TestCa {
  // The folder the script fills; the accessors only name the files it is expected to hold.
  fs::path dir;
  fs::path ca() const { return dir / "ca.pem"; }
  fs::path cert() const { return dir / "server.pem"; }
  fs::path key() const { return dir / "server.key"; }
};

inline TestCa make_test_ca(const fs::path& dir) {
  // The script path is resolved from KT_SOURCE_DIR, so tests do not depend on the working
  // directory.
  shell(std::string("bash '") + KT_SOURCE_DIR + "/tests/fixtures/update_service/make-certs.sh' '" +
        dir.string() + "'");
  return TestCa{dir};
}

// One tar member: a regular file (content), a directory, or a link.
struct Member {
  // File is the default kind.
  enum Kind { File, Directory, Symlink, Hardlink } kind = File;
  std::string path;
  // Content for File, link target for Symlink and Hardlink, unused for Directory.
  std::string content_or_target;
};

// Writes a gzip-compressed pax tar with exactly these member names (no clean-up of "..",
// "/" or link targets), as a hostile release would carry them.
inline void write_tarball(const fs::path& path, const std::vector<Member>& members) {
  // archive_write_free also closes the archive if a throw leaves before archive_write_close.
  std::unique_ptr<archive, int (*)(archive*)> out(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(out.get());
  archive_write_set_format_pax_restricted(out.get());
  if (archive_write_open_filename(out.get(), path.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error("cannot write " + path.string());
  }
  for (const auto& member : members) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                   archive_entry_free);
    archive_entry_set_pathname(entry.get(), member.path.c_str());
    // A fixed mtime makes the member headers the same on every run.
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (member.kind) {
      case Member::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_size(entry.get(),
                               static_cast<la_int64_t>(member.content_or_target.size()));
        break;
      case Member::Directory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_perm(entry.get(), 0755);
        break;
      case Member::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_perm(entry.get(), 0777);
        archive_entry_set_symlink(entry.get(), member.content_or_target.c_str());
        break;
      case Member::Hardlink:
        // A hard link is written as a regular entry with a hardlink name and no size set, so it
        // carries no data.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_hardlink(entry.get(), member.content_or_target.c_str());
        break;
    }
    archive_write_header(out.get(), entry.get());
    // Only files with content carry data; an empty file writes only its header.
    if (member.kind == Member::File && !member.content_or_target.empty()) {
      archive_write_data(out.get(), member.content_or_target.data(),
                         member.content_or_target.size());
    }
  }
  // Closing flushes the gzip stream and the tar trailer; without it the file would be truncated.
  archive_write_close(out.get());
}

// A well-formed release: NAME-without-extension/ holding a few package files.
inline fs::path write_release(const fs::path& dir, const std::string& file_name,
                              const std::string& marker = "") {
  // "a-1.tar.gz" gives the top folder "a-1"; a name without ".tar.gz" gives npos from find, so the
  // whole name is used.
  const std::string top = file_name.substr(0, file_name.find(".tar.gz"));
  const fs::path path = dir / file_name;
  fs::create_directories(dir);
  // The marker goes into the payloads so tests can tell which tarball a file came from, e.g.
  // "server payload new".
  write_tarball(path, {{Member::Directory, top, ""},
                       {Member::File, top + "/kestrune-server.rpm", "server payload " + marker},
                       {Member::File, top + "/kestrune-client.rpm", "client payload " + marker}});
  return path;
}

// The HTTPS double of the update service, on a free loopback port.
class UpdateServiceDouble {
 public:
  explicit UpdateServiceDouble(const TestCa& ca) : root_("kt-update-service") {
    // routes.json exists before the child starts, so the first request already finds routes.
    set_routes(Json::object());
    int pipe_fds[2];
    // O_CLOEXEC keeps the read end out of the child; dup2 onto fd 1 gives the child its stdout as
    // a copy without that flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    const std::string script =
        std::string(KT_SOURCE_DIR) + "/tests/fixtures/update_service/server.py";
    const std::string root = root_.path().string(), cert = ca.cert().string(),
                      key = ca.key().string();
    const char* argv[] = {"python3",    script.c_str(), "--root",    root.c_str(), "--cert",
                          cert.c_str(), "--key",        key.c_str(), nullptr};
    const int spawned = ::posix_spawnp(&pid_, "python3", &actions, nullptr,
                                       const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
      ::close(pipe_fds[0]);
      throw std::runtime_error("cannot start the update service double");
    }
    port_ = read_port(pipe_fds[0]);
    ::close(pipe_fds[0]);
    if (port_ == 0) {
      // A child that started but gave no port is stopped before the throw, since no destructor
      // runs for a half-built object.
      stop();
      throw std::runtime_error("the update service double did not start");
    }
  }
  UpdateServiceDouble(const UpdateServiceDouble&) = delete;
  UpdateServiceDouble& operator=(const UpdateServiceDouble&) = delete;
  ~UpdateServiceDouble() { stop(); }

  int port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string base_url() const { return origin() + "/kestrune"; }
  const fs::path& root() const { return root_.path(); }

  // Writing to a side file and renaming it means the double sees either the old routes or the new
  // ones, never a half-written file.
  void set_routes(const Json& routes) {
    const fs::path temporary = root_.path() / "routes.json.new";
    write_text(temporary, routes.dump());
    fs::rename(temporary, root_.path() / "routes.json");
  }

  // A file below the root, for routes that serve {"file": name}.
  fs::path put(const std::string& name, const std::string& content) {
    write_text(root_.path() / name, content);
    return root_.path() / name;
  }

  // The requests so far, each {"path": ..., "query": ...}.
  std::vector<Json> requests() const {
    // One JSON object per line; with no log yet, the stream fails and the result is empty.
    std::vector<Json> lines;
    std::ifstream log(root_.path() / "requests.log");
    for (std::string line; std::getline(log, line);) lines.push_back(Json::parse(line));
    return lines;
  }
  void clear_requests() { fs::remove(root_.path() / "requests.log"); }

 private:
  // Waits (with a deadline) for the "port N" line.
  static int read_port(int fd) {
    std::string text;
    // One deadline covers all reads, so a child that sends output slowly still gets 30 seconds in
    // total.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (text.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      pollfd waiting{fd, POLLIN, 0};
      // poll waits only for the time still left before the deadline.
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return 0;
      char buffer[256];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) return 0;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    if (!text.starts_with("port ")) return 0;
    return std::atoi(text.c_str() + 5);
  }

  void stop() {
    // pid_ is -1 when nothing is running; comparing with owner_ keeps a forked copy of the process
    // from killing or reaping the parent's child.
    if (pid_ <= 0 || ::getpid() != owner_) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // waitpid is retried after a signal interruption so the child is reaped and does not stay a
    // zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Clearing pid_ makes a later stop, such as the one in the destructor, do nothing.
    pid_ = -1;
  }

  // root_ is declared first, so it exists before the constructor body writes routes into it.
  TempDir root_;
  // Records the constructing process for the check in stop().
  pid_t owner_ = ::getpid();
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kt::testing
