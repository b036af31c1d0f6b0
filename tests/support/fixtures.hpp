// Test fixtures: a temporary folder, deterministic compressible rasters of
// any pixel type, and conforming files written from them.
#pragma once

#include <vorn/vorn.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::test {

// A fresh folder under the system's temporary directory, removed with its
// contents when the object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return root; }
    std::string file(std::string_view name) const { return root + "/" + std::string(name); }

private:
    std::string root;
};

// A raster in memory, band-sequential: sample (band, row, col) lies at
// ((band * height + row) * width + col) * sample_bytes.
struct Pattern {
    GDALDataType dtype = GDT_Unknown;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t band_count = 0;
    std::size_t sample_bytes = 0;
    std::vector<std::byte> data;

    const std::byte* sample(std::uint32_t band, std::uint32_t row, std::uint32_t col) const {
        return data.data() +
               ((std::size_t{band} * height + row) * width + col) * sample_bytes;
    }
    RasterView view() const;
};

// A smooth field plus a little noise, different in every band and every
// tile, the same for the same arguments. Every type infer_gdal_type names
// (Float16 and CFloat16 included, stored as IEEE half precision).
Pattern make_pattern(GDALDataType dtype, std::uint32_t width, std::uint32_t height,
                     std::uint16_t band_count, std::uint32_t seed = 1);

// Writes the pattern as a conforming file and returns its spec blob; throws
// std::runtime_error with the writer's message when that fails.
std::vector<std::byte> write_fixture(const std::string& path, const Pattern& pattern,
                                     std::uint16_t tile_width, std::uint16_t tile_height,
                                     int threads = 1);

}  // namespace vorn::test
