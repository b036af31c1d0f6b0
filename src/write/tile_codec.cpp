#include "write/tile_codec.hpp"

#include <vorn/vorn.hpp>

#include <openzl/openzl.h>

#include <new>

namespace vorn {

bool numeric_width_supported(std::size_t bytes_per_sample) {
    return bytes_per_sample == 1 || bytes_per_sample == 2 || bytes_per_sample == 4 ||
           bytes_per_sample == 8;
}

TileCompressor::TileCompressor()
    : cctx(ZL_CCtx_create()), compressor(ZL_Compressor_create()) {
    if (cctx == nullptr || compressor == nullptr) {
        release();
        throw std::bad_alloc();
    }
    auto* ctx = static_cast<ZL_CCtx*>(cctx);
    auto* graph = static_cast<ZL_Compressor*>(compressor);
    // Numeric input goes through OpenZL's numeric selector; the settings stick
    // to the context for every later frame.
    ZL_Report r = ZL_Compressor_selectStartingGraphID(graph, ZL_GRAPH_NUMERIC);
    if (!ZL_isError(r)) r = ZL_CCtx_setParameter(ctx, ZL_CParam_stickyParameters, 1);
    if (!ZL_isError(r))
        r = ZL_CCtx_setParameter(ctx, ZL_CParam_formatVersion, openzl_format_version());
    if (!ZL_isError(r))
        r = ZL_CCtx_setParameter(ctx, ZL_CParam_compressionLevel, ZL_COMPRESSIONLEVEL_DEFAULT);
    if (!ZL_isError(r)) r = ZL_CCtx_refCompressor(ctx, graph);
    if (ZL_isError(r)) {
        setup_error = std::string("OpenZL setup failed: ") + ZL_CCtx_getErrorContextString(ctx, r);
    }
}

TileCompressor::~TileCompressor() { release(); }

void TileCompressor::release() noexcept {
    ZL_CCtx_free(static_cast<ZL_CCtx*>(cctx));
    ZL_Compressor_free(static_cast<ZL_Compressor*>(compressor));
    cctx = compressor = nullptr;
}

std::expected<void, std::string> TileCompressor::compress(const void* data, std::size_t width,
                                                          std::size_t count,
                                                          std::vector<std::byte>& out) {
    if (!numeric_width_supported(width))
        return std::unexpected("OpenZL numeric samples must be 1, 2, 4 or 8 bytes wide, not " +
                               std::to_string(width));
    if (!setup_error.empty()) return std::unexpected(setup_error);
    auto* ctx = static_cast<ZL_CCtx*>(cctx);
    ZL_TypedRef* input = ZL_TypedRef_createNumeric(data, width, count);
    if (input == nullptr) throw std::bad_alloc();
    out.resize(ZL_compressBound(width * count));
    const ZL_Report r = ZL_CCtx_compressTypedRef(ctx, out.data(), out.size(), input);
    ZL_TypedRef_free(input);
    if (ZL_isError(r))
        return std::unexpected(std::string("OpenZL compression failed: ") +
                               ZL_CCtx_getErrorContextString(ctx, r));
    out.resize(ZL_validResult(r));
    return {};
}

}  // namespace vorn
