// Runs one command on many hosts with KTSSHParallel in streaming mode and prints one line per
// host: host, exit status, number of errors (then the errors, indented, with --verbose). With
// --usage FILE it writes its own CPU seconds (user + system) and peak resident memory (KiB)
// to FILE as "cpu MAXRSS".
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <fstream>
#include <string>
#include <vector>

#include "kt/remote/ssh_parallel.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Times a parallel SSH command over many hosts."};
  std::string hosts;
  std::string command;
  double timeout = 2;
  bool verbose = false;
  std::string usage_file;
  app.add_option("--hosts", hosts, "comma-separated host names or addresses")->required();
  app.add_option("--command", command, "command to run on every host")->required();
  app.add_option("--timeout", timeout, "seconds allowed for each TCP connection");
  app.add_flag("--verbose", verbose, "print each host's errors");
  app.add_option("--usage", usage_file, "file for this program's own CPU seconds and peak memory (KiB)");
  CLI11_PARSE(app, argc, argv);

  std::vector<std::string> list;
  for (const auto& host : CLI::detail::split(hosts, ','))
    if (!host.empty()) list.push_back(host);

  kt::KTSSHParallel fanout(list);
  std::size_t lines = 0;
  fanout.run_command(command, std::nullopt, false, 0, true,
                     [&lines](kt::KTSSHClient&, std::string_view, std::string_view) { ++lines; }, {}, timeout);
  for (const auto& [host, client] : fanout.output) {
    fmt::print("{} {} {}\n", host, client->exit_code, client->errors.size());
    if (verbose)
      for (const auto& error : client->errors) fmt::print("  {}\n", error);
  }
  if (!usage_file.empty()) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    std::ofstream(usage_file) << fmt::format("{:.4f} {}\n", seconds(usage.ru_utime) + seconds(usage.ru_stime),
                                             usage.ru_maxrss);
  }
  return 0;
}
