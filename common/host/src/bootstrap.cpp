/*
 * Builds the text of shell scripts and configuration files that set up a client machine: a dnf
 * repository definition, the client daemon's configuration, a date-setting command, and a
 * bootstrap script. The bootstrap script is a common base followed by either a munge section or a
 * short note. generate_initrd reuses the base script with its set and echo lines removed. Each
 * piece is assembled with lines_of, so every line, the last one included, ends with a line end.
 */
#include "kt/host/bootstrap.hpp"

#include <fmt/format.h>

#include <cctype>
#include <ctime>
#include <initializer_list>
#include <vector>

namespace kt {

namespace {

// Each line followed by a line end.
std::string lines_of(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// A configuration value as written in a file: texts without quotes, numbers as numbers.
std::string plain(const Json& value) {
  // A string would otherwise be written with its JSON quotes; the number 8080 gives "8080".
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// "install" -> "Install", "upgrade" -> "Upgrad": the stem of the progress word.
std::string progress_stem(std::string_view action) {
  std::string stem(action);
  if (!stem.empty())
    stem.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(stem.front())));
  // Only one trailing 'e' is dropped, so the announcement in generate_base, stem plus "ing", reads
  // "Upgrading" or "Installing".
  if (!stem.empty() && stem.back() == 'e') stem.pop_back();
  return stem;
}

// The pieces between line ends; a text ending in a line end gives an empty last piece.
std::vector<std::string_view> cut_at_line_ends(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find('\n', start);
    pieces.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

bool starts_with_any(std::string_view line, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words)
    if (line.substr(0, word.size()) == word) return true;
  return false;
}

std::string no_munge_tail() {
  // The leading empty piece yields a blank line. The "echo -e" quote stays open onto the next
  // line, so the message is printed after an empty line.
  return lines_of({
      "",
      "echo -e \"",
      "Once munge is setup start the client daemon:\"",
      "echo \"systemctl enable --now kt-clientd\"",
  });
}

std::string munge_tail(std::string_view host) {
  // A host key seen for the first time is recorded in root's known hosts; a changed one
  // fails the copy, and with it the script.
  const std::string pull = fmt::format("echo \"Pulling the munge key from root@{}:\"", host);
  const std::string copy = fmt::format(
      "scp -p -o StrictHostKeyChecking=accept-new root@{}:/etc/munge/munge.key "
      "/etc/munge/munge.key",
      host);
  // The key is pulled and given owner munge and modes 700/400 before munge is restarted; only then
  // is the client daemon enabled and restarted.
  return lines_of({
      "",
      "echo \"Installing munge...\"",
      "dnf install -y munge",
      "",
      pull,
      "mkdir -p /etc/munge/",
      copy,
      "",
      "echo \"Setting permissions for munge key...\"",
      "chown -R munge:munge /etc/munge",
      "chmod 700 /etc/munge",
      "chmod 400 /etc/munge/munge.key",
      "",
      "echo \"Starting munge daemon...\"",
      "systemctl enable munge",
      "systemctl restart munge",
      "",
      "echo \"Starting client daemon...\"",
      "systemctl enable kt-clientd",
      "systemctl restart kt-clientd",
      "",
      "echo \"Finished bootstrapping.\"",
  });
}

}  // namespace

std::string generate_repo(std::string_view host, const Json& repo_data,
                          const std::optional<std::string>& distro, std::string_view arch) {
  const std::string port = plain(repo_data.at("port"));
  const std::string repo = plain(repo_data.at("repo"));
  const std::string url =
      distro ? fmt::format("http://{}:{}/api/repo/{}/{}", host, port, arch, *distro)
             : fmt::format("http://{}:{}/repo/{}", host, port, repo);
  return lines_of({
      fmt::format("[{}]", repo),
      fmt::format("name={}", plain(repo_data.at("name"))),
      fmt::format("baseurl={}", url),
      "enabled=1",
      "gpgcheck=0",
      "skip_if_unavailable=1",
  });
}

std::string generate_client(std::string_view host, const Json& port) {
  return lines_of({
      fmt::format("server: {}", host),
      fmt::format("port: {}", plain(port)),
      "timeout: 30",
      "plugin_backups: 5",
  });
}

std::string generate_date(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  // gmtime_r converts in UTC to match "date -u", whatever the local time zone. The format drops
  // seconds, so the client clock is set to the minute.
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &utc);
  return fmt::format("date -u --set=\"{}\"", text);
}

std::string generate_base(std::string_view /*host*/, std::string_view repo_url,
                          std::string_view client, std::string_view action) {
  // $DISTRO is expanded by the client's shell. The script derives it from PLATFORM_ID with cut on
  // ':', so "platform:el9" gives "el9".
  const std::string download =
      fmt::format("curl --output /etc/yum.repos.d/kestrune.repo {}?distro=$DISTRO", repo_url);
  const std::string announce =
      fmt::format("echo \"{}ing kestrune client package...\"", progress_stem(action));
  const std::string install = fmt::format("dnf {} -y kestrune-client kestrune", action);
  const std::string date = generate_date();
  // "set +e" lets the failing rpm query of an absent package go through to be recorded in RESULT;
  // "set -e" is restored right after. The unquoted EOL delimiter lets the client's shell expand
  // any $ in the client text, and $ROOT prefixes the path with KT_ROOT or nothing.
  return lines_of({
      "set -e",
      "ROOT=${KT_ROOT:-}",
      "",
      "source /etc/os-release",
      "DISTRO=`echo $PLATFORM_ID | cut -d\":\" -f2`",
      "if [ \"$DISTRO\" == \"\" ];",
      "then",
      "    echo \"Can't detect distro from PLATFORM_ID in /etc/os-release\"",
      "    exit 1",
      "fi",
      "",
      "echo \"Downloading the kestrune repository for $DISTRO\"",
      download,
      "",
      "dnf clean all",
      "",
      "set +e",
      "echo \"Checking for KT already installed\"",
      "rpm -qi kestrune-client > /dev/null 2>&1",
      "RESULT=$?",
      "",
      "set -e",
      "if [ \"${RESULT}\" == 0 ]",
      "then",
      "    echo \"Un-installing existing kestrune client package...\"",
      "    dnf remove -y --noautoremove kestrune-client kestrune",
      "fi",
      "",
      announce,
      install,
      "",
      "echo \"Setting up kt-clientd configuration...\"",
      "cat >$ROOT/etc/kestrune/kt-client.conf <<EOL",
      client,
      "EOL",
      "",
      "echo \"Synchronize time with server...\"",
      date,
  });
}

std::string generate_initrd(std::string_view host, std::string_view repo_url,
                            std::string_view client) {
  const std::string base = generate_base(host, repo_url, client, "upgrade");
  // Cut at every line end and joined again: the empty piece after the last line end stays,
  // and with it the final line end.
  std::string out;
  bool first = true;
  for (std::string_view line : cut_at_line_ends(base)) {
    // Drops each line that begins with "set" or "echo", removing set -e/+e and the top-level
    // messages. Indented echo lines inside the if block begin with spaces and stay. "set
    // -e\nROOT=...\n" becomes "ROOT=...\n".
    if (starts_with_any(line, {"set", "echo"})) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

std::string generate_bootstrap(std::string_view host, std::string_view repo_url,
                               std::string_view client, bool no_munge) {
  // The base ends with a line end, and each tail starts with an empty line, so a blank line
  // separates them.
  return generate_base(host, repo_url, client, "install") +
         (no_munge ? no_munge_tail() : munge_tail(host));
}

std::string generate_bashrc() {
  // The heredoc delimiter EOF is unquoted, but none of these lines holds $ or backticks, so they
  // are appended to ~/.bashrc as written; each new interactive shell then prints the health
  // summary.
  return lines_of({
      "cat <<EOF >> ~/.bashrc",
      "echo \"Kestrune Health Report\"",
      "echo \"--------------------------\"",
      "# Remove --summary for full report instead",
      "kt-health --summary",
      "echo \"--------------------------\"",
      "EOF",
      "echo \"Source ~/.bashrc or open new terminal for changes to take effect\"",
  });
}

}  // namespace kt
