#pragma once
// Host name to client, in the order the hosts were given. Storing a host again replaces its
// client in place. Shared by the command fan-out and the file push.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kt {

template <class Client>
class HostClientMap {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<Client>>;

  void put(const std::string& host, std::shared_ptr<Client> client) {
    auto [found, added] = index_.try_emplace(host, entries_.size());
    if (added)
      entries_.emplace_back(host, std::move(client));
    else
      entries_[found->second].second = std::move(client);
  }
  // Throws std::out_of_range for a host that is not in the map.
  Client& at(const std::string& host) const {
    auto found = index_.find(host);
    if (found == index_.end()) throw std::out_of_range("no client for host " + host);
    return *entries_[found->second].second;
  }
  bool contains(const std::string& host) const { return index_.count(host) != 0; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() {
    entries_.clear();
    index_.clear();
  }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;  // host to its place in entries_
};

}  // namespace kt
