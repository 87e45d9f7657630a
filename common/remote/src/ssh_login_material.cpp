// LoginMaterial: the known-hosts lists and key files read once for the logins of many hosts.
// libssh reads a known-hosts file whole for every check, several times per login, so with one
// line per host a fan-out would cost time growing with the square of its hosts.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "kt/remote/ssh.hpp"
#include "ssh_login.hpp"

namespace kt {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A pattern that names exactly one host, and so can be looked up by name.
bool plain_name(std::string_view pattern) {
  return !pattern.empty() && pattern.find_first_of("*?!|") == std::string_view::npos;
}

// OpenSSH's host patterns: "*" stands for any run of characters, "?" for one.
bool pattern_matches(std::string_view name, std::string_view pattern) {
  std::size_t n = 0, p = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++n, ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

LoginMaterial::KnownHosts index_known_hosts(const std::string& path) {
  LoginMaterial::KnownHosts list;
  list.path = path;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const std::string_view rest = std::string_view(line).substr(start);
    const std::string_view patterns = rest.substr(0, rest.find_first_of(" \t"));
    const std::string entry = line + "\n";
    if (rest[0] == '@') {  // a marked line: libssh judges it for every host
      list.general += entry;
      continue;
    }
    std::vector<std::string_view> names;
    for (std::size_t from = 0; from <= patterns.size();) {
      const auto comma = std::min(patterns.find(',', from), patterns.size());
      names.push_back(patterns.substr(from, comma - from));
      from = comma + 1;
    }
    if (std::all_of(names.begin(), names.end(), plain_name)) {
      for (auto name : names) list.by_name[lower(std::string(name))] += entry;
      continue;
    }
    std::vector<std::string> negated;
    for (auto name : names)
      if (name.starts_with('!')) negated.push_back(lower(std::string(name.substr(1))));
    if (negated.empty())
      list.general += entry;
    else
      list.excepting.push_back({std::move(negated), entry});
  }
  return list;
}

}  // namespace

std::string LoginMaterial::KnownHosts::lines_for(const std::string& host, int port) const {
  std::string lines = general;
  const std::string name = lower(host);
  const std::string at_port = "[" + name + "]:" + std::to_string(port);
  // The name a line must match: the host alone on port 22, "[host]:port" on any other.
  const std::string& looked_up = port == 22 ? name : at_port;
  for (const auto& line : excepting) {
    const bool excepted = std::any_of(line.negated.begin(), line.negated.end(),
                                      [&](const std::string& pattern) { return pattern_matches(looked_up, pattern); });
    if (!excepted) lines += line.entry;
  }
  for (const auto& key : {name, at_port})
    if (auto found = by_name.find(key); found != by_name.end()) lines += found->second;
  return lines;
}

std::shared_ptr<const LoginMaterial> LoginMaterial::load(const std::vector<std::string>& global_known_hosts) {
  auto material = std::make_shared<LoginMaterial>();
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name) material->local_user = entry->pw_name;
  material->ssh_dir = user_home() + "/.ssh";
  material->lists_by_fd = file_exists("/proc/self/fd");
  material->known_hosts.push_back(index_known_hosts(user_known_hosts()));
  for (const auto& global : global_known_hosts)
    if (file_exists(global)) material->known_hosts.push_back(index_known_hosts(global));
  for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
    const std::string path = user_home() + "/.ssh/" + name;
    if (!file_exists(path)) continue;
    ssh_key raw = nullptr;
    // A key with a passphrase is passed over: without a callback OpenSSL would ask for it on
    // the terminal, and every host's login would stop there.
    if (ssh_pki_import_privkey_file(path.c_str(), nullptr, &refuse_passphrase, nullptr, &raw) == SSH_OK)
      material->keys.emplace_back(raw);
  }
  return material;
}

}  // namespace kt
