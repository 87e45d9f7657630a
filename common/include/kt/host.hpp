#pragma once
// Distribution and processor of this machine.
#include <optional>
#include <string>
#include <vector>

namespace kt {

// The distribution tag (el8, el9) from the PLATFORM_ID line of /etc/os-release, or of
// `lines` when given; "el8" when there is none.
std::string get_distro(const std::optional<std::vector<std::string>>& lines = {});

// The machine field of uname (x86_64, aarch64).
std::string get_arch();

}  // namespace kt
