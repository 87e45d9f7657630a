// Runs one command on many hosts with KTSSHParallel in streaming mode and prints one line per
// host: host, exit status, number of errors, number of output lines, and what it printed on
// standard output, its lines joined by "\n" ("-" for nothing), so that the script can check
// each host's "ok" (then the errors, indented, with --verbose). With
// --handshakes N it bounds the logins in flight (default: the fan-out's own). With
// --usage FILE it writes its own CPU seconds (user + system) and peak resident memory (KiB)
// to FILE as "cpu MAXRSS".

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "kt/remote/ssh_parallel.hpp"
#include "usage.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Times a parallel SSH command over many hosts."};
  std::string hosts;
  std::string command;
  double timeout = 2;
  std::size_t handshakes = kt::kHandshakesInFlight;
  bool verbose = false;
  std::string usage_file;
  app.add_option("--hosts", hosts, "comma-separated host names or addresses")->required();
  app.add_option("--command", command, "command to run on every host")->required();
  app.add_option("--timeout", timeout, "seconds allowed for each TCP connection");
  app.add_option("--handshakes", handshakes, "hosts connecting and logging in at the same time");
  app.add_flag("--verbose", verbose, "print each host's errors");
  app.add_option("--usage", usage_file, "file for this program's own CPU seconds and peak memory (KiB)");
  CLI11_PARSE(app, argc, argv);

  std::vector<std::string> list;
  for (const auto& host : CLI::detail::split(hosts, ','))
    if (!host.empty()) list.push_back(host);

  kt::KTSSHParallel fanout(list, {.handshakes_in_flight = handshakes});
  struct Said {
    std::size_t lines = 0;
    std::string out;  // standard output's lines, joined by "\n"
  };
  std::map<std::string, Said> said;
  fanout.run_command(command,
                     {.realtime = true,
                      .output_callback =
                          [&said](kt::KTSSHClient& client, std::string_view stream, std::string_view line) {
                            Said& s = said[client.host];
                            ++s.lines;
                            if (stream != "stdout") return;
                            if (!s.out.empty()) s.out += "\\n";
                            s.out += line;
                          },
                      .timeout = timeout});
  for (const auto& [host, client] : fanout.output) {
    const Said& s = said[host];
    fmt::print("{} {} {} {} {}\n", host, client->exit_code, client->errors.size(), s.lines,
               s.out.empty() ? "-" : s.out);
    if (verbose)
      for (const auto& error : client->errors) fmt::print("  {}\n", error);
  }
  write_usage(usage_file);
  return 0;
}
