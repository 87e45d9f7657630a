#pragma once
// Distribution, processor, temporary directory and file limit of this machine.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kt {

// The distribution tag (el8, el9) from the PLATFORM_ID line of /etc/os-release, or of
// `lines` when given; "el8" when there is none.
std::string get_distro(const std::optional<std::vector<std::string>>& lines = {});

// The machine field of uname (x86_64, aarch64).
std::string get_arch();

// The system's temporary directory: the first of $TMPDIR, $TEMP, $TMP, /tmp, /var/tmp and
// /usr/tmp that is a directory this process can create files in; /tmp when none is. Unlike
// std::filesystem::temp_directory_path it never throws.
std::filesystem::path system_temp_dir();

// Raises this process's soft limit of open files to its hard limit: a fan-out holds a
// socket per host, and a large cluster needs more than the usual 1024.
void raise_open_file_limit();

}  // namespace kt
