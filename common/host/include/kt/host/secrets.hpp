#pragma once
// Secrets (the SSH password, private keys) kept out of core dumps, and out of memory once
// they are no longer needed.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kt {

// While alive, the process is not dumpable: no core file holds its memory, and no other
// process of the same user may attach to it. The setting it found comes back on
// destruction, so guards nest.
class NotDumpable {
 public:
  NotDumpable();
  ~NotDumpable();
  NotDumpable(const NotDumpable&) = delete;
  NotDumpable& operator=(const NotDumpable&) = delete;

 private:
  int previous_;
};

// Overwrites every byte `text` holds, in a way the compiler keeps, and empties it.
void wipe(std::string& text);
// The same, and leaves no value.
void wipe(std::optional<std::string>& text);

// Bytes that must not outlive their use (the SSH password). They live on the heap only: a
// short std::string keeps its bytes inside the object, where a move leaves them behind and
// no wipe of the new owner reaches them. Every buffer a Secret lets go of (destroyed,
// assigned over, moved from, outgrown) is overwritten first, whatever its length. There is
// no conversion to std::string: that would be a copy nobody wipes.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text);
  Secret(const Secret& other);
  Secret(Secret&& other) noexcept;
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  // The bytes with a NUL after them, for C interfaces; valid until the secret changes.
  const char* c_str() const { return bytes_ ? bytes_.get() : ""; }
  std::string_view view() const { return {c_str(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // One more byte at the end, as a prompt reads them.
  void push_back(char byte);
  // Overwrites and frees the bytes; empty afterwards.
  void clear() noexcept;

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // bytes allocated, the NUL included; 0 while nothing is
};

}  // namespace kt
