// The update service's answers: a Content-Disposition value (first line) and the version
// listing (the rest), each offered entry through the rules release selection applies to it.
#include <cstdlib>

#include "front/inventory.hpp"
#include "fuzz.hpp"
#include "kt/host/utilities.hpp"
#include "release/release_store.hpp"
#include "release/update_service.hpp"

namespace {

void disposition(std::string_view value) {
  const auto name = kt::upgrade::disposition_file_name(value);
  // The file must land directly in the destination folder.
  if (name && (name->empty() || *name == "." || *name == ".." ||
               name->find('/') != std::string::npos)) {
    abort();
  }
}

void listing(std::string_view text) {
  const auto answer = kt::decode(text);
  if (!answer || !answer->is_object()) return;
  (void)kt::upgrade::checksum_field(text);
  const auto available = answer->find("available");
  if (available == answer->end() || !available->is_array()) return;
  std::vector<std::string> offered;
  for (const auto& entry : *available) {
    if (!entry.is_object()) continue;
    const auto version = entry.find("version");
    if (version == entry.end() || !version->is_string()) continue;
    const auto& text_version = version->get_ref<const std::string&>();
    if (!kt::upgrade::is_version_text(text_version)) continue;
    // A version text of the store's form always compares.
    if (!kt::upgrade::try_version_compare(text_version, std::string("2.24.05-12"))) abort();
    offered.push_back(text_version);
    const auto url = entry.find("url");
    if (url != entry.end() && url->is_string()) {
      (void)kt::upgrade::checksum_url(url->get_ref<const std::string&>());
    }
  }
  (void)kt::upgrade::descending(offered);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [first, rest] = kt::fuzz::split_first_line(kt::fuzz::text_of(data, size));
  disposition(first);
  listing(rest);
  return 0;
}
