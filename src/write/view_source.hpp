// A caller's buffer as the writer's strip source: sample (band, row, col) at
// data + band * band_stride + row * line_stride + col * pixel_stride.
#pragma once

#include "write/strip_source.hpp"

#include <vorn/vorn.hpp>

#include <cstring>

namespace vorn {

// Packs the view's samples into strips without gaps, band after band. The view is copied but the
// samples are not, so the caller's buffer must outlive the reads.
class ViewSource final : public StripSource {
public:
    ViewSource(const RasterView& view, std::size_t sample_bytes) : view(view), s(sample_bytes) {
        // A pixel stride of 0 means a packed buffer, and the line and band strides given with it
        // are replaced too. For 100 by 70 samples of 2 bytes they become 2, 200 and 14000.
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
        for (std::uint32_t b = 0; b < view.band_count; ++b)
            for (std::uint32_t r = 0; r < rows; ++r, dst += row_bytes) {
                const std::byte* src = base + b * view.band_stride + (row0 + r) * view.line_stride;
                // Adjacent samples allow one copy per row; otherwise they are gathered one by one.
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


}  // namespace vorn
