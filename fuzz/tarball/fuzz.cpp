// Release tarballs through the real extraction into a scratch store: whatever the members
// say, nothing is written outside the store and no link inside it leads out of it.
#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "fuzz.hpp"
#include "release/release_store.hpp"

namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& path, const fs::path& folder) {
  const auto relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

// Every entry of the scratch folder lies in the store; every link there resolves inside it;
// a file's other hard links are in the store too.
void check_scratch(const fs::path& scratch, const fs::path& store) {
  const fs::path real_store = fs::canonical(store);
  std::map<ino_t, nlink_t> seen;
  std::map<ino_t, nlink_t> counted;
  for (auto it = fs::recursive_directory_iterator(scratch); it != fs::end(it); ++it) {
    const fs::path& path = it->path();
    if (path != store && !inside(path, store)) abort();
    if (it->is_symlink()) {
      std::error_code ec;
      const fs::path resolved = fs::weakly_canonical(path, ec);
      if (!ec && resolved != real_store && !inside(resolved, real_store)) abort();
      continue;
    }
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) abort();
    if (S_ISREG(info.st_mode) && info.st_nlink > 1) {
      seen[info.st_ino] = info.st_nlink;
      ++counted[info.st_ino];
    }
  }
  for (const auto& [inode, links] : seen) {
    if (counted[inode] != links) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kt::fuzz::ScratchDir scratch;
  const fs::path store = scratch.path() / "store";
  const fs::path tarball = store / "kestrune-2.24.05-12.el8.x86_64.tar.gz";
  fs::remove_all(store);
  fs::create_directories(store / "kestrune-2.24.05-12.el8.x86_64" / "old");
  kt::fuzz::write_file(tarball, kt::fuzz::text_of(data, size));
  (void)kt::upgrade::unpack_release(tarball, store);
  check_scratch(scratch.path(), store);
  return 0;
}
