// Where OpenZL may write a tile straight into: its numeric output must be
// aligned to the sample width, and it checks that with an assertion, not an
// error. Every road that decodes into a caller's memory asks this first and
// decodes through scratch when the answer is no.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vorn {

// Samples wider than 8 bytes (complex pairs) need 8, the widest OpenZL knows.
inline bool aligned_for_samples(const std::byte* p, std::size_t bytes_per_sample) {
    const std::size_t alignment = std::min<std::size_t>(bytes_per_sample, alignof(std::uint64_t));
    return reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}

}  // namespace vorn
