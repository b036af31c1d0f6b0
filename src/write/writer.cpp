// write_raster: a conforming file from a caller's buffer.
#include "write/conforming_file.hpp"
#include "write/geotiff_tags.hpp"
#include "write/view_source.hpp"

namespace vorn {

// Null data, a refused geometry and unusable tags each return before write_conforming_file is
// called. The source is a local that borrows raster.data, so the caller's buffer is needed until
// this returns.
std::expected<std::vector<std::byte>, std::string> write_raster(const char* path,
                                                                 const RasterView& raster,
                                                                 const WriteOptions& options,
                                                                 const Georeference& georef) {
    if (raster.data == nullptr) return std::unexpected(std::string("raster data is null"));
    auto geometry =
        plan_geometry(raster.width, raster.height, raster.band_count, raster.dtype, options);
    if (!geometry) return std::unexpected(geometry.error());
    auto tags = geotiff_entries(georef);
    if (!tags) return std::unexpected(tags.error());
    // The sample width comes from the planned geometry, so the source packs rows of the size the
    // writer plans for.
    ViewSource source(raster, geometry->sample.bytes());
    return message_only(write_conforming_file(path, *geometry, source, options, std::move(*tags)));
}

}  // namespace vorn
