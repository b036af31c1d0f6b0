// write_raster: a conforming file from a caller's buffer.
#include "write/conforming_file.hpp"
#include "write/geotiff_tags.hpp"

#include <cstring>

namespace vorn {

namespace {

// Turns the caller's strided samples into the packed, band after band strips the pipeline expects.
// It copies the view but not the samples, so the caller's buffer must stay valid while tiles are
// written.
class ViewSource final : public StripSource {
public:
    ViewSource(const RasterView& view, std::size_t sample_bytes) : view(view), s(sample_bytes) {
        // A pixel stride of 0 means packed bands, and replaces the other two strides as well. For
        // 2-byte samples at 100 by 70 the strides become 2, 200 and 14000.
        if (this->view.pixel_stride == 0) {
            this->view.pixel_stride = static_cast<std::int64_t>(s);
            this->view.line_stride = this->view.pixel_stride * view.width;
            this->view.band_stride = this->view.line_stride * view.height;
        }
    }

    std::expected<void, std::string> read(std::uint32_t row0, std::uint32_t rows,
                                          std::byte* dst) override {
        const auto* base = static_cast<const std::byte*>(view.data);
        const std::size_t row_bytes = std::size_t{view.width} * s;
        // dst moves on by one packed row across both loops, so each band starts right after the
        // one before it.
        for (std::uint32_t b = 0; b < view.band_count; ++b)
            for (std::uint32_t r = 0; r < rows; ++r, dst += row_bytes) {
                const std::byte* src = base + b * view.band_stride + (row0 + r) * view.line_stride;
                // Adjacent samples allow one copy per row. Interleaved input, such as three 2-byte
                // bands with a pixel stride of 6, is gathered sample by sample below.
                if (view.pixel_stride == static_cast<std::int64_t>(s)) {
                    std::memcpy(dst, src, row_bytes);
                    continue;
                }
                for (std::uint32_t c = 0; c < view.width; ++c)
                    std::memcpy(dst + c * s, src + c * view.pixel_stride, s);
            }
        return {};
    }

private:
    RasterView view;
    std::size_t s;
};

}  // namespace

std::expected<std::vector<std::byte>, std::string> write_raster(const char* path,
                                                                 const RasterView& raster,
                                                                 const WriteOptions& options,
                                                                 const Georeference& georef) {
    // The input checks, the geometry and the tags all come before the path is used, so their
    // errors return without reaching write_conforming_file.
    if (raster.data == nullptr) return std::unexpected(std::string("raster data is null"));
    auto geometry =
        plan_geometry(raster.width, raster.height, raster.band_count, raster.dtype, options);
    if (!geometry) return std::unexpected(geometry.error());
    auto tags = geotiff_entries(georef);
    if (!tags) return std::unexpected(tags.error());
    ViewSource source(raster, geometry->sample.bytes());
    return write_conforming_file(path, *geometry, source, options, std::move(*tags));
}

}  // namespace vorn
