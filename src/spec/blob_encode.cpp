#include "spec/blob_encode.hpp"

#include "spec/le.hpp"

#include <vorn.h>

#include <cstring>

namespace vorn {

void encode_blob(const BlobFields& f, std::span<const std::uint32_t> counts, std::byte* out) {
    le::store<std::uint32_t>(out, VORN_SPEC_MAGIC);
    le::store<std::uint16_t>(out + 4, VORN_SPEC_VERSION);
    le::store(out + 6, f.width);
    le::store(out + 10, f.height);
    le::store(out + 14, f.tile_width);
    le::store(out + 16, f.tile_height);
    le::store(out + 18, f.band_count);
    le::store(out + 20, f.bits_per_sample);
    le::store(out + 21, f.sample_format);
    le::store(out + 22, f.first_tile_offset);
    if (!counts.empty()) std::memcpy(out + 26, counts.data(), counts.size_bytes());
}

}  // namespace vorn
