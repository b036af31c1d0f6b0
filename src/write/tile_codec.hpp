// One tile of samples into one OpenZL frame whose single output is numeric
// with the samples' width, at the format version the reader reports.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace vorn {

// Whether OpenZL's numeric type can carry samples of this many bytes.
bool numeric_width_supported(std::size_t bytes_per_sample);

class TileCompressor {
public:
    TileCompressor();
    ~TileCompressor();
    TileCompressor(const TileCompressor&) = delete;
    TileCompressor& operator=(const TileCompressor&) = delete;

    // Compresses count samples of width bytes at data into out (resized to the frame).
    std::expected<void, std::string> compress(const void* data, std::size_t width,
                                              std::size_t count, std::vector<std::byte>& out);

private:
    void release() noexcept;
    void* cctx;        // ZL_CCtx
    void* compressor;  // ZL_Compressor
    std::string setup_error;
};

}  // namespace vorn
