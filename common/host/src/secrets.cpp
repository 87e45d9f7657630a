#include "kt/host/secrets.hpp"

#include <sys/prctl.h>

#include <cstring>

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

}  // namespace kt
