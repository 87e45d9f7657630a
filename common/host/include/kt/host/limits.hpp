#pragma once
// Bounds on what a peer can make this program hold.
#include <cstddef>

namespace kt {

// The most a peer's answer held in memory may hold (kt-serverd's, the update service's
// listing): anything larger is a failed request, not unbounded memory.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;
inline constexpr const char* kAnswerTooLarge = "the answer is larger than 64 MiB";

}  // namespace kt
