// The same push to many hosts, one client and one cooperative task per host.
#include <algorithm>
#include <stdexcept>

#include "kt/host/host.hpp"
#include "kt/remote/sftp.hpp"
#include "sftp_worker.hpp"

namespace kt {

KTSFTParallel::KTSFTParallel(std::vector<std::string> hosts_) : hosts(std::move(hosts_)) {}

void KTSFTParallel::run_sftp(const SftpSources& sources, const std::string& destination,
                             bool serial, bool preserve, double timeout,
                             std::optional<std::string> password, bool allow_agent,
                             std::shared_ptr<const RemotedKey> kt_remoted_key,
                             std::optional<std::string> username) {
  tasks::InterruptScope scope;
  tasks.clear();
  output.clear();
  if (!serial && hosts.size() > 256) raise_open_file_limit();
  const auto shared_sources = std::make_shared<const SftpSources>(sources);
  const auto slots =
      serial ? nullptr : std::make_shared<TransferSlots>(std::max(1u, concurrent_transfers));
  for (const auto& host : hosts) {
    auto client = std::make_shared<KTSFTPClient>(host, shared_sources, destination, preserve,
                                                 timeout, tasks::TaskHandle{}, password,
                                                 allow_agent, username, kt_remoted_key);
    client->handshake_timeout = handshake_timeout;
    client->stall_timeout = stall_timeout;
    if (serial) {
      client->run();
    } else {
      client->slots = slots;
      client->thread = tasks::spawn([client] { client->run(); });
      tasks.push_back(client->thread);
    }
    output.put(host, std::move(client));
  }
  if (!serial) tasks::join_all(tasks);
}

}  // namespace kt
