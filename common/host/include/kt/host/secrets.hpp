#pragma once
// Secrets (the SSH password, private keys) kept out of core dumps, and out of memory once
// they are no longer needed.
#include <optional>
#include <string>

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

}  // namespace kt
