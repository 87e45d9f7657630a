#include "kt/host/secrets.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace kt {

NotDumpable::NotDumpable() : previous_(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)) {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

NotDumpable::~NotDumpable() {
  // Only 0 and 1 can be set; a process that was not dumpable stays so.
  if (previous_ == 1) ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

void wipe(std::string& text) {
  // Up to the capacity: a text that shrank keeps its old bytes behind its end.
  text.resize(text.capacity());
  ::explicit_bzero(text.data(), text.size());
  text.clear();
}

void wipe(std::optional<std::string>& text) {
  if (text) wipe(*text);
  text.reset();
}

Secret::Secret(std::string_view text)
    : bytes_(text.empty() ? nullptr : std::make_unique<char[]>(text.size() + 1)),
      size_(text.size()),
      capacity_(text.empty() ? 0 : text.size() + 1) {
  if (bytes_) std::memcpy(bytes_.get(), text.data(), text.size());  // the NUL came zeroed
}

Secret::Secret(const Secret& other) : Secret(other.view()) {}

Secret::Secret(Secret&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) *this = Secret(other);
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this == &other) return *this;
  clear();
  bytes_ = std::move(other.bytes_);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

Secret::~Secret() { clear(); }

void Secret::push_back(char byte) {
  if (size_ + 1 >= capacity_) {
    // The old buffer goes the way every other one does: overwritten, then freed.
    Secret grown;
    grown.capacity_ = std::max<std::size_t>(64, capacity_ * 2);
    grown.bytes_ = std::make_unique<char[]>(grown.capacity_);
    std::memcpy(grown.bytes_.get(), c_str(), size_);
    grown.size_ = size_;
    *this = std::move(grown);
  }
  bytes_[size_++] = byte;
  bytes_[size_] = '\0';
}

void Secret::clear() noexcept {
  if (bytes_) ::explicit_bzero(bytes_.get(), capacity_);
  bytes_.reset();
  size_ = 0;
  capacity_ = 0;
}

}  // namespace kt
