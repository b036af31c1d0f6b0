// The tile codec compiled a second time, against the OpenZL release the
// library's writer does not use (bench/CMakeLists.txt), in a namespace of its
// own, so that one benchmark run compares the two releases' frames.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace other_openzl {

// "0.2.0", ...: the release this copy compresses with.
const char* version();

class Compressor {
public:
    // profile and only: vorn::CompressionProfile and vorn::TileGraph values
    // (only: TILE_GRAPH_COUNT for the profile's own choice).
    Compressor(int profile, int only);
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    // The graph that made the frame, or -1 with the error in error.
    int compress(const void* data, std::size_t width, std::size_t count, std::vector<std::byte>& out,
                 std::size_t row_samples, std::string& error);

private:
    void* impl;
};

}  // namespace other_openzl
