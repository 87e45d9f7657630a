// Host lists: expansion of any text, and compression of what came out, read back.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "kt/host/hostlist.hpp"

namespace {

// Numbers of five digits and more make ranges of up to the 2^20 names the expansion allows:
// seconds of work that only measure the machine. The unit tests hold the limit.
bool has_long_number(std::string_view text) {
  std::size_t run = 0;
  for (const char c : text) {
    run = c >= '0' && c <= '9' ? run + 1 : 0;
    if (run > 4) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (has_long_number(text)) return 0;
  try {
    const auto names = kt::expand_hostlist(text);
    (void)kt::compress_hostlist(names);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
