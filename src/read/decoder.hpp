// The decoder's entry points beyond the public ones.
#pragma once

#include <vorn/engine.hpp>

#include <expected>
#include <span>

namespace vorn {

// A tile decoded, or why not.
using TileResult = std::expected<void, TileFailure>;

// Decodes one job; nothing is raised through GDAL. Never throws.
TileResult try_decode_tile(const TileJob& job, const TileSpec& spec);
// The same from compressed bytes already in memory (job.compressed_bytes of them).
TileResult decode_tile_bytes(const TileJob& job, const TileSpec& spec, const std::byte* compressed);

// One tile that several jobs need (the same file and offset, one spec): its
// bytes are read and decoded once, then every job's part is placed from the
// thread's scratch tile. A failure names the first job.
TileResult try_decode_shared_tile(std::span<const TileJob* const> jobs, const TileSpec& spec);
// The same from compressed bytes already in memory (the first job's
// compressed_bytes of them).
TileResult decode_shared_tile_bytes(std::span<const TileJob* const> jobs, const TileSpec& spec,
                                    const std::byte* compressed);

// Whether jobs of one file and offset under these specs are one tile to
// decode once: the same tile shape.
inline bool same_tile_shape(const TileSpec& a, const TileSpec& b) {
    return a.tile_width == b.tile_width && a.tile_height == b.tile_height &&
           a.bytes_per_sample == b.bytes_per_sample && a.tile_bytes == b.tile_bytes;
}

// Places a whole decoded tile (tile_width samples a row) where the job wants
// it: all of it when the job decodes in place, else the job's part.
void place_decoded_tile(const TileJob& job, const TileSpec& spec, const std::byte* tile);

}  // namespace vorn
