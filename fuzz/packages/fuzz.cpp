// `rpm -qa` listings and version texts: the package lines, maybe_int, both version
// comparisons, build ids and the version a tarball name carries.
#include <cstdlib>
#include <stdexcept>

#include "front/inventory.hpp"
#include "fuzz.hpp"
#include "kt/host/utilities.hpp"
#include "kt/host/version.hpp"
#include "release/release_store.hpp"
#include "report/report.hpp"

namespace {

void versions(std::string_view a, std::string_view b) {
  (void)kt::maybe_int(kt::Json(std::string(a)));
  (void)kt::maybe_float(kt::Json(std::string(a)));
  const auto ab = kt::upgrade::try_version_compare(a, std::string(b));
  const auto ba = kt::upgrade::try_version_compare(b, std::string(a));
  // The comparison is antisymmetric wherever both sides are well formed.
  if (ab && ba && *ab != -*ba) abort();
  if (kt::upgrade::try_version_compare(a, std::string(a)).value_or(0) != 0) abort();
  try {
    (void)kt::compare_versions(a, b);
  } catch (const std::invalid_argument&) {
  }
  (void)kt::upgrade::build_id(a);
  (void)kt::upgrade::build_id_standing(a, b);
  (void)kt::upgrade::is_version_text(a);
  (void)kt::upgrade::version_from_file_name(a);
  (void)kt::upgrade::unpacked_directory(std::string(a));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = kt::fuzz::text_of(data, size);
  const auto listing = kt::upgrade::parse_package_listing(text);
  for (const auto& [name, version] : listing.packages.items()) {
    if (name.find("kestrune") == std::string::npos) abort();
  }
  for (const auto line : kt::fuzz::lines_of(text)) (void)kt::upgrade::split_package_line(line);
  const auto [first, rest] = kt::fuzz::split_first_line(text);
  versions(first, kt::fuzz::split_first_line(rest).first);
  (void)kt::upgrade::walk_server_packages(listing.packages, first);
  return 0;
}
