// Times one release selection of the latest release: download from the update service,
// SHA-256 check and unpacking into the store, as a server run does it.
//   release_bench UPGRADE_URL CA_BUNDLE STORE [--json]
// Prints the seconds taken on standard output; the run's own output goes to standard error.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "release/release_selection.hpp"

int main(int argc, char** argv) {
  using namespace kt::upgrade;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s UPGRADE_URL CA_BUNDLE STORE [--json]\n", argv[0]);
    return 2;
  }
  Args args;
  args.json = argc > 4 && std::strcmp(argv[4], "--json") == 0;
  const ServerState state{args, "", "", {}, false, std::make_shared<Packages>(Packages::object())};
  ReleaseContext context;
  context.store = argv[3];
  context.kt_version = "2.24.05-12";
  context.service = UpdateService{argv[1], std::filesystem::path(argv[2]),
                                  QueryParams{{"os", "el8"}, {"arch", "x86_64"}}, argv[3]};
  // Events and the listing go to standard output: keep it for the timing alone.
  const int timing = ::dup(1);
  ::dup2(2, 1);
  const auto start = std::chrono::steady_clock::now();
  const kt::Json report = select_release(state, context);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::fflush(stdout);
  ::dup2(timing, 1);
  std::printf("%.3f\n", took.count());
  return report["_meta"].contains("tarball") ? 0 : 1;
}
