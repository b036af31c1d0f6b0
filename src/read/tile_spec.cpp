// The shape of a file's tiles, as the decoder needs it.
#include <vorn/engine.hpp>

namespace vorn {

TileSpec make_tile_spec(const Header& header) {
    return TileSpec{header.tile_width, header.tile_height,
                    static_cast<std::uint8_t>(header.bytes_per_sample), header.tile_bytes};
}

}  // namespace vorn
