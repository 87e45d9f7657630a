#pragma once
// Host name to client, in the order the hosts were given. Storing a host again replaces its
// client in place. Shared by the command fan-out and the file push.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kt {

template <class Client>
class HostClientMap {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<Client>>;

  void put(const std::string& host, std::shared_ptr<Client> client) {
    auto found = find(host);
    if (found != entries_.end())
      found->second = std::move(client);
    else
      entries_.emplace_back(host, std::move(client));
  }
  // Throws std::out_of_range for a host that is not in the map.
  Client& at(const std::string& host) const {
    auto found = find(host);
    if (found == entries_.end()) throw std::out_of_range("no client for host " + host);
    return *found->second;
  }
  bool contains(const std::string& host) const { return find(host) != entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  auto find(const std::string& host) const {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return e.first == host; });
  }
  auto find(const std::string& host) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return e.first == host; });
  }

  std::vector<Entry> entries_;
};

}  // namespace kt
