// Overviews built while the file is packed, from the strips the pack reads:
// GDAL's own overview builder (the one gdaladdo runs) works on a thread of
// its own over a view of the raster whose rows are the strips the tile
// pipeline has read, so the source is not read and decoded a second time.
// The view shows GDAL what the packed file's bands show (size, tiles, type,
// nodata, colours, masks), so the .ovr is the one gdaladdo builds on the
// packed file with the same settings.
//
// Memory: a copy of the strips GDAL's builder has yet to pass, at most four
// (FEED_STRIPS), more only while it waits for rows below them (its chunk: the .ovr's tile height times the factor and the kernel's
// margin, two or three strips). Rows it asks for again once they were let go
// (GDAL's band-by-band builder, for INTERLEAVE_OVERVIEW=BAND) are read from
// the source after the pack has ended.
#pragma once

#include "write/strip_source.hpp"

#include <vorn/vorn.hpp>

#include <gdal_priv.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace vorn {

class OverviewFeed final : public StripSink {
public:
    // Starts the builder of `ovr_path` over a view of `source`; null when the
    // view would not show GDAL the same masks as the source (a mask of its
    // own: then the overviews are built from the source afterwards).
    static std::unique_ptr<OverviewFeed> start(GDALDataset& source, const std::vector<int>& levels,
                                               const std::string& resampling,
                                               const std::string& ovr_path,
                                               const WriteOptions& options);
    ~OverviewFeed() override;

    // The pipeline's calling thread, strip after strip.
    void take(std::uint32_t row0, std::uint32_t rows, const std::byte* strip) override;

    // After the pack: `packed` false stops the builder. Waits for it; the
    // source is the builder's until this returns.
    std::expected<void, std::string> finish(bool packed);

    struct State;

private:
    explicit OverviewFeed(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vorn
