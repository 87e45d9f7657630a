#pragma once
// The MUNGE envelope: a payload cut into pieces, each sealed in a MUNGE credential by the
// local munged, the credentials joined by "\n". Each call makes and drops its own context.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kt/host/result.hpp"

namespace kt {

// No credential carries more payload than this.
inline constexpr std::size_t MUNGE_CHUNK_SIZE = 524288;

// Seals `data` (bytes) piece by piece: (false, envelope text) or (true, "Cannot encrypt
// data: " and MUNGE's reason). A piece that cannot be sealed fails the whole call, so a
// body is never sent with pieces missing. An empty payload gives an empty envelope.
// A restriction of 0 (root) restricts like any other.
Result<std::string> munge(std::string_view data, std::optional<gid_t> gid_restriction = {},
                          std::optional<uid_t> uid_restriction = {},
                          std::size_t chunk_size = MUNGE_CHUNK_SIZE);

// Asked about every credential as it opens, with its ids; a failed result stops the decoding
// and is handed back as it is.
using SenderCallback = std::function<Result<std::string>(uid_t uid, gid_t gid)>;

// An opened envelope. A body that is not an envelope comes back as it is, with munged
// false and no ids.
struct Unmunged {
  std::string payload;
  bool munged = false;
  std::optional<uid_t> uid;  // of the last credential opened
  std::optional<gid_t> gid;
};

// Tag that asks `unmunge` for the whole record instead of the payload alone.
struct UnmungeExtras {};
inline constexpr UnmungeExtras extras{};

// Opens an envelope: (false, payload) or (true, "Cannot decrypt data: " and the reason).
// A body that does not begin with "MUNGE" is returned unchanged. No partial payload is
// ever returned.
Result<std::string> unmunge(std::string_view data, const SenderCallback& callback = {});
Result<Unmunged> unmunge(std::string_view data, UnmungeExtras, const SenderCallback& callback = {});

}  // namespace kt
