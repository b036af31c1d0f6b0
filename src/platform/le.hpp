// Little-endian loads and stores on byte buffers. The library targets
// little-endian hosts, whose samples match the file's byte order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "vorn needs a little-endian host");

namespace vorn::le {

template <class T>
inline T load(const std::byte* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
inline void store(std::byte* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace vorn::le
