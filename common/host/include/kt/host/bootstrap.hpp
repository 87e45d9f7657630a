#pragma once
// Texts a new compute node runs or reads to join the cluster: the DNF repository file, the
// client daemon's configuration and the bootstrap scripts. Pure text builders: they read
// nothing but the clock.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kt/host/json.hpp"

namespace kt {

// The DNF repository file. `repo_data` holds "port", "repo" and "name" (texts or numbers).
// With `distro` the base URL is the server daemon's per-distribution repository.
std::string generate_repo(std::string_view host, const Json& repo_data,
                          const std::optional<std::string>& distro = std::nullopt,
                          std::string_view arch = "x86_64");

// The client daemon's configuration (YAML: server, port, timeout, plugin_backups).
std::string generate_client(std::string_view host, const Json& port = 13201);

// `date -u --set="YYYY-mm-dd HH:MM"` for the given moment (default now), no line end.
std::string generate_date(
    std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// The common script: repository file, client packages (`action` "install" or "upgrade"),
// client configuration `client`, clock. `host` plays no part in it.
std::string generate_base(std::string_view host, std::string_view repo_url, std::string_view client,
                          std::string_view action = "install");

// The base script for an initial RAM disk: the upgrade form without the lines that begin
// with "set" or "echo", so it neither stops at failures nor prints progress.
std::string generate_initrd(std::string_view host, std::string_view repo_url,
                            std::string_view client);

// The complete bootstrap script: the base script, then either the MUNGE set-up (key copied
// from root@`host`, daemons started) or, with `no_munge`, a hint to start the client later.
std::string generate_bootstrap(std::string_view host, std::string_view repo_url,
                               std::string_view client, bool no_munge = false);

// A snippet that makes later interactive shells of its user print a health summary.
std::string generate_bashrc();

}  // namespace kt
