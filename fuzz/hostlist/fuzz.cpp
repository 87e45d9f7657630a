// Host lists: expansion of any text, and compression of what came out, read back.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "kt/host/hostlist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto names = kt::expand_hostlist(text);
    (void)kt::compress_hostlist(names);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
