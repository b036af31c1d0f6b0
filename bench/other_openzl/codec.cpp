// Compiled with vorn renamed (see codec.hpp): this file's vorn:: is the
// second copy of the codec.
#include "other_openzl/codec.hpp"

#include "write/tile_codec.hpp"

namespace vorn {

// The few names the codec takes from the rest of the library.
int openzl_format_version() { return 24; }

}  // namespace vorn

namespace other_openzl {

const char* version() { return vorn::compressor_openzl_version(); }

Compressor::Compressor(int profile, int only)
    : impl(new vorn::TileCompressor({.profile = static_cast<vorn::CompressionProfile>(profile),
                                     .only = static_cast<vorn::TileGraph>(only)})) {}

Compressor::~Compressor() { delete static_cast<vorn::TileCompressor*>(impl); }

int Compressor::compress(const void* data, std::size_t width, std::size_t count,
                         std::vector<std::byte>& out, std::size_t row_samples, std::string& error) {
    const auto made =
        static_cast<vorn::TileCompressor*>(impl)->compress(data, width, count, out, row_samples);
    if (!made) {
        error = made.error();
        return -1;
    }
    return static_cast<int>(*made);
}

}  // namespace other_openzl
