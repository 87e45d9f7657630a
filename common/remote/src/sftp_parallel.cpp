// The same push to many hosts, one client and one cooperative task per host.
#include <algorithm>
#include <stdexcept>

#include "host_task.hpp"
#include "kt/host/host.hpp"
#include "kt/remote/sftp.hpp"
#include "sftp_worker.hpp"

namespace kt {

KTSFTParallel::KTSFTParallel(std::vector<std::string> hosts_) : hosts(std::move(hosts_)) {}

void KTSFTParallel::run_sftp(const SftpSources& sources, const std::string& destination,
                             SftpPushOptions options) {
  tasks::InterruptScope scope;
  // Each call starts from empty task and output lists, so results of an earlier run are not mixed
  // in.
  tasks.clear();
  output.clear();
  if (!options.serial && hosts.size() > 256) raise_open_file_limit();
  // Sources are copied once into one shared const object that every client refers to.
  const auto shared_sources = std::make_shared<const SftpSources>(sources);
  // Serial runs get no slots or handshake admission, while parallel runs share one of each across
  // all hosts; max keeps a zero setting at one, so concurrent_transfers 0 gives 1 slot.
  const auto slots = options.serial
                         ? nullptr
                         : std::make_shared<TransferSlots>(std::max(1u, concurrent_transfers));
  const auto handshakes = options.serial ? nullptr
                                         : std::make_shared<tasks::Admission>(std::max<std::size_t>(1, handshakes_in_flight));
  for (const auto& host : hosts) {
    auto client = std::make_shared<KTSFTPClient>(
        host, shared_sources, destination,
        with_login(SftpClientOptions{.preserve = options.preserve,
                                     .handshake_timeout = handshake_timeout,
                                     .stall_timeout = stall_timeout,
                                     .slots = slots,
                                     .handshakes = handshakes,
                                     .guard_destination = guard_destination},
                   options));
    if (options.serial) {
      client->run();
    } else {
      // The task captures the shared client, which keeps it alive until run returns; the handle
      // also goes into tasks for the join below.
      client->thread = tasks::spawn([client] { client->run(); });
      tasks.push_back(client->thread);
    }
    output.put(host, std::move(client));
  }
  if (!options.serial) tasks::join_all(tasks);
}

}  // namespace kt
