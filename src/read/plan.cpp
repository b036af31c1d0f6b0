// The plan of a window: one job per intersecting tile and selected band,
// saying where its bytes lie and where its pixels go.
#include "read/alignment.hpp"

#include <vorn/engine.hpp>

#include <algorithm>
#include <cstdint>

namespace vorn {

// Walks the tile grid row by row, clips each tile to the window, and emits the jobs of one tile
// position together, in the order of `bands`. Nothing is read or decoded here; `reader` and `dst`
// are only recorded in the jobs, so both must outlive the plan's use. Strides are in bytes, and
// `bands` counts from 1.
Plan build_plan(const Header& header, FileReader* reader, int x_off, int y_off, int x_size,
                int y_size, std::byte* dst, std::span<const int> bands, std::int64_t pixel_stride,
                std::int64_t line_stride, std::int64_t band_stride) {
    const std::int64_t tw = header.tile_width;
    const std::int64_t th = header.tile_height;
    const std::int64_t s = static_cast<std::int64_t>(header.bytes_per_sample);
    // Widened before adding, so an offset and size near the int limit cannot overflow.
    const std::int64_t x_end = std::int64_t{x_off} + x_size;
    const std::int64_t y_end = std::int64_t{y_off} + y_size;
    // Half-open tile range: with 256-wide tiles, x_off 300 and x_size 500 give tx0 = 1 and tx1 =
    // 1055 / 256 = 4, so columns 1 to 3.
    const std::int64_t tx0 = x_off / tw;
    const std::int64_t ty0 = y_off / th;
    // A window reaching past the raster's edge (a block read of a whole edge
    // tile) takes the samples its tiles store there, but no tile beyond them.
    const std::int64_t tx1 = std::min<std::int64_t>((x_end + tw - 1) / tw, header.tiles_across);
    const std::int64_t ty1 = std::min<std::int64_t>((y_end + th - 1) / th, header.tiles_down);

    Plan plan;
    plan.spec = make_tile_spec(header);
    // Each factor is floored at 0 because a window past both edges would otherwise multiply two
    // negatives into a positive count.
    const std::int64_t job_count =
        std::max<std::int64_t>(tx1 - tx0, 0) * std::max<std::int64_t>(ty1 - ty0, 0) *
        static_cast<std::int64_t>(bands.size());
    if (job_count > 0) plan.jobs.reserve(static_cast<std::size_t>(job_count));

    // True when the destination's lines are packed and exactly one tile wide, the layout a tile
    // needs to land there without a copy.
    const bool rows_fit_tile = pixel_stride == s && line_stride == s * tw;
    for (std::int64_t ty = ty0; ty < ty1; ++ty) {
        const std::int64_t tile_y0 = ty * th;
        const std::int64_t tile_y1 = tile_y0 + th;
        const std::int64_t row_start = std::max<std::int64_t>(y_off, tile_y0);
        const std::int64_t row_end = std::min(tile_y1, y_end);
        std::byte* const row_dst = dst + (row_start - y_off) * line_stride;
        for (std::int64_t tx = tx0; tx < tx1; ++tx) {
            const std::int64_t tile_x0 = tx * tw;
            const std::int64_t tile_x1 = tile_x0 + tw;
            const std::int64_t col_start = std::max<std::int64_t>(x_off, tile_x0);
            const std::int64_t col_end = std::min(tile_x1, x_end);
            const std::int64_t cols = col_end - col_start;
            const std::int64_t rows = row_end - row_start;
            // An empty window inside a tile still visits it: x_off 300 with x_size 0 gives tx1 = 2
            // but cols = 0.
            if (cols <= 0 || rows <= 0) continue;
            const bool whole = tile_x0 >= x_off && tile_y0 >= y_off && col_end == tile_x1 &&
                               row_end == tile_y1 && rows_fit_tile;
            std::byte* const part_dst = row_dst + (col_start - x_off) * pixel_stride;
            // Bands of one tile position are adjacent in the tile arrays: row 2, column 3 of 10
            // across with 4 bands starts at 92, so band 3 is entry 94.
            const std::uint32_t first_tile =
                (static_cast<std::uint32_t>(ty) * header.tiles_across +
                 static_cast<std::uint32_t>(tx)) *
                header.band_count;
            for (std::size_t i = 0; i < bands.size(); ++i) {
                const std::uint32_t t = first_tile + static_cast<std::uint32_t>(bands[i] - 1);
                // Placed by position in `bands`, not by band number, so {3, 1} writes band 3 first
                // and a repeated band gets its own job.
                std::byte* const target = part_dst + static_cast<std::int64_t>(i) * band_stride;
                TileJob job;
                job.reader = reader;
                job.offset = header.tile_offsets[t];
                job.compressed_bytes = header.tile_byte_counts[t];
                job.band = static_cast<std::uint16_t>(bands[i]);
                job.tile_row = static_cast<std::uint32_t>(ty);
                job.tile_col = static_cast<std::uint32_t>(tx);
                if (whole && aligned_for_samples(target, header.bytes_per_sample)) {
                    job.direct_dst = target;
                } else {
                    // Also taken by a whole tile whose target is misaligned; the clipped rectangle
                    // then covers the full tile.
                    job.copy_dst = target;
                    job.col_in_tile = static_cast<std::uint32_t>(col_start - tile_x0);
                    job.row_in_tile = static_cast<std::uint32_t>(row_start - tile_y0);
                    job.cols = static_cast<std::uint32_t>(cols);
                    job.rows = static_cast<std::uint32_t>(rows);
                    job.line_stride = line_stride;
                    job.pixel_stride = pixel_stride;
                }
                plan.jobs.push_back(job);
            }
        }
    }
    return plan;
}

}  // namespace vorn
