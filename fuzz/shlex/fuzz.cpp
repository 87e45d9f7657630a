// Shell-like word splitting: any text splits or is refused, and quoted words read back as
// exactly the same words.
#include <cstdlib>
#include <stdexcept>

#include "fuzz.hpp"
#include "kt/host/shlex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = kt::fuzz::text_of(data, size);
  std::vector<std::string> words;
  try {
    words = kt::split_words(text);
  } catch (const std::invalid_argument&) {
    words = {std::string(text)};
  }
  if (kt::split_words(kt::shell_join(words)) != words) abort();
  if (kt::split_words(kt::shell_quote(text)) != std::vector<std::string>{std::string(text)}) abort();
  return 0;
}
