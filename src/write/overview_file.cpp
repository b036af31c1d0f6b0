// Overviews at pack time, through GDAL's own overview machinery
// (GTIFFBuildOverviews, what gdaladdo runs for a read-only raster), so the
// .ovr is the one gdaladdo would write with these settings.
#include "write/overview_file.hpp"

#include "compat/gdal_compat.hpp"
#include "geo/gdal_handles.hpp"
#include "platform/gdal_errors.hpp"
#include "write/decoding_noise.hpp"
#include "write/progress_share.hpp"

#include <cpl_conv.h>
#include <cpl_string.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

namespace vorn {

namespace {

// ZSTD's level for the .ovr (bench/overview_bench, 8192 x 8192 RGB Byte at
// 4 threads: level 2 is 1.013x the size of level 3 and 1.035x level 9's, at
// 0.65x level 3's build time and 0.35x level 9's; the pack with overviews
// 1.21x the pack without, against 1.31x at level 3 and 1.89x at level 9;
// level 1 is 1.045x level 3's size for no quicker pack).
constexpr const char* OVERVIEW_ZSTD_LEVEL = "2";

// Auto levels are built only above this size on a side.
constexpr std::uint64_t SMALL_SIDE = 1024;

// The .ovr's tile: a power of two, as GDAL_TIFF_OVR_BLOCKSIZE needs, near
// the file's own.
int overview_block(const WriteOptions& options) {
    // The smaller side decides, and clamping comes before rounding down. As both bounds are powers
    // of two, the result stays within 64 to 4096: a 256 x 240 tile gives 240 and then 128, a 16 x
    // 16 tile gives 64.
    const unsigned tile = std::min(options.tile_width, options.tile_height);
    return static_cast<int>(std::bit_floor(std::clamp(tile, 64u, 4096u)));
}

// Compares without regard to case. The lengths are matched first, since a string_view need not end
// in a null and a mere prefix must not pass.
bool ascii_equal(std::string_view a, const char* b) {
    return a.size() == std::strlen(b) && EQUALN(a.data(), b, a.size());
}

// Predictors libtiff applies to every sample width GDAL writes here.
const char* predictor_for(GDALDataType type) {
    // Predictor 3 is TIFF's floating-point one and 2 its horizontal differencing. GDAL counts
    // complex integers as integers, hence the second test below; they and the remaining types go
    // without a predictor.
    if (type == GDT_Float32 || type == GDT_Float64) return "3";
    if (GDALDataTypeIsInteger(type) && !GDALDataTypeIsComplex(type)) return "2";
    return "1";
}

// ZSTD is an optional part of a GDAL build, so the driver's own option list is searched for it.
// DEFLATE is the fallback, also when the driver or its list is missing.
const char* compression() {
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    const char* list = gtiff == nullptr ? nullptr : gtiff->GetMetadataItem(GDAL_DMD_CREATIONOPTIONLIST);
    return list != nullptr && std::strstr(list, "ZSTD") != nullptr ? "ZSTD" : "DEFLATE";
}

}  // namespace

std::string overview_resampling(GDALDataset& source, const WriteOptions& options) {
    if (!options.overviews.resampling.empty()) return options.overviews.resampling;
    GDALRasterBand& first = *source.GetRasterBand(1);
    const bool categorical = first.GetColorTable() != nullptr || compat::byte_band_marked_signed(first);
    return categorical ? "NEAREST" : "AVERAGE";
}

std::expected<void, std::string> build_overview_file(const std::string& path,
                                                     std::vector<GDALRasterBand*> bands,
                                                     const std::vector<int>& levels,
                                                     const std::string& resampling,
                                                     const WriteOptions& options, double from,
                                                     double to) {
    const std::string block = std::to_string(overview_block(options));
    const std::string threads = options.threads == 0 ? "ALL_CPUS" : std::to_string(options.threads);
    // A caller's own --config settings win.
    const CPLConfigOptionSetter compress("COMPRESS_OVERVIEW", compression(), true);
    const CPLConfigOptionSetter predictor("PREDICTOR_OVERVIEW",
                                          predictor_for(bands[0]->GetRasterDataType()), true);
    const CPLConfigOptionSetter tile("GDAL_TIFF_OVR_BLOCKSIZE", block.c_str(), true);
    // Pixels together: one read and one decode per tile for all bands
    // (bench/overview_bench, 8192 x 8192 RGB: 0.94x the size, 0.6x the
    // zoomed-out read, 0.9x over HTTP), and GDAL's builder then resamples
    // every band of a chunk at once, on its threads (0.4x the build time).
    const CPLConfigOptionSetter interleave("INTERLEAVE_OVERVIEW", "PIXEL", true);
    const CPLConfigOptionSetter level("ZSTD_LEVEL_OVERVIEW", OVERVIEW_ZSTD_LEVEL, true);
    const CPLConfigOptionSetter workers("GDAL_NUM_THREADS", threads.c_str(), true);
    const ProgressShare share(options, from, to);
    CPLErr err;
    {
        const DecodingNoiseFilter quiet_decoding_threads;
        err = GTIFFBuildOverviews(path.c_str(), static_cast<int>(bands.size()), bands.data(),
                                  static_cast<int>(levels.size()), levels.data(),
                                  resampling.c_str(), share.func(), share.data(), nullptr);
    }
    if (err == CE_None) return {};
    VSIUnlink(path.c_str());
    return std::unexpected("could not build the overviews " + path + ": " + CPLGetLastErrorMsg());
}

std::expected<OverviewOptions, std::string> parse_overview_levels(std::string_view text) {
    OverviewOptions out;
    if (ascii_equal(text, "auto")) return out;
    out.automatic = false;
    if (ascii_equal(text, "none")) return out;
    const auto bad = [&] {
        return std::unexpected("overview levels '" + std::string(text) +
                               "' are not auto, none or a list such as 2,4,8");
    };
    // The bound is <= so that an empty last item is still parsed, and refused: "2,4," fails at its
    // end and an empty text fails at once. Without it a trailing comma would pass unnoticed.
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        int level = 0;
        const char* end = text.data() + comma;
        const auto [stop, ec] = std::from_chars(text.data() + at, end, level);
        // Stopping short of the comma catches "4x", and ec catches numbers beyond int. Level 1
        // would be the full raster again.
        if (ec != std::errc{} || stop != end || level < 2) return bad();
        out.levels.push_back(level);
        at = comma + 1;
    }
    // unique drops only neighbouring repeats, so the sort has to come first: "8,2,8" becomes 2, 8.
    std::ranges::sort(out.levels);
    out.levels.erase(std::unique(out.levels.begin(), out.levels.end()), out.levels.end());
    return out;
}

std::vector<int> automatic_overview_levels(std::uint64_t width, std::uint64_t height, int block) {
    std::vector<int> levels;
    if (width <= SMALL_SIDE && height <= SMALL_SIDE) return levels;
    const std::uint64_t fit = static_cast<std::uint64_t>(std::max(block, 1));
    // Adds levels until the last one fits in a single block, rounding sizes up. For 5000 x 3000
    // and block 256 the levels are 2, 4, 8, 16 and 32: at 16 the width is still 313, at 32 it is
    // 157. The bound on f keeps the largest level at 2^30, within int.
    for (std::uint64_t f = 1; f < (std::uint64_t{1} << 30); f *= 2) {
        if ((width + f - 1) / f <= fit && (height + f - 1) / f <= fit) break;
        levels.push_back(static_cast<int>(f * 2));
    }
    return levels;
}

// An empty name passes, because write_overviews then picks a default from the source.
std::expected<void, std::string> check_overview_options(const OverviewOptions& options) {
    if (options.resampling.empty()) return {};
    // GDAL's list of names grows with its releases: ask it, on a 2x2 raster.
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    if (mem == nullptr) return std::unexpected(std::string("GDAL has no MEM driver"));
    geo::DatasetPtr full(mem->Create("", 2, 2, 1, GDT_Float32, nullptr));
    geo::DatasetPtr half(mem->Create("", 1, 1, 1, GDT_Float32, nullptr));
    if (!full || !half) return std::unexpected(std::string("could not check the resampling"));
    GDALRasterBandH level = GDALRasterBand::ToHandle(half->GetRasterBand(1));
    CPLErr err;
    {
        // A refused name is an expected answer here, so GDAL's error is kept quiet; the braces end
        // the guard right after the trial call.
        const GdalErrorGuard<KeepNothing> quiet;
        err = GDALRegenerateOverviews(GDALRasterBand::ToHandle(full->GetRasterBand(1)), 1, &level,
                                      options.resampling.c_str(), nullptr, nullptr);
    }
    // NONE is refused even when GDAL accepts the call.
    if (err == CE_None && !ascii_equal(options.resampling, "NONE")) return {};
    return std::unexpected("overview resampling '" + options.resampling +
                           "' is not one of GDAL's (NEAREST, AVERAGE, BILINEAR, CUBIC, "
                           "CUBICSPLINE, LANCZOS, GAUSS, MODE, RMS, ...)");
}

// Levels given by the caller are used whatever the raster's size, and "none" arrives here as an
// empty list.
std::vector<int> overview_levels_for(GDALDataset& source, const WriteOptions& options) {
    if (!options.overviews.automatic) return options.overviews.levels;
    return automatic_overview_levels(static_cast<std::uint64_t>(source.GetRasterXSize()),
                                     static_cast<std::uint64_t>(source.GetRasterYSize()),
                                     overview_block(options));
}

std::expected<void, std::string> write_mask_overviews(const std::vector<int>& levels,
                                                      const char* mask_path,
                                                      const std::string& mask_ovr_path,
                                                      const WriteOptions& options, double from,
                                                      double to) {
    const char* const gtiff[] = {"GTiff", nullptr};
    geo::DatasetPtr mask(GDALDataset::Open(mask_path, GDAL_OF_RASTER | GDAL_OF_READONLY, gtiff));
    if (!mask) return std::unexpected(std::string("could not open ") + mask_path);
    std::vector<GDALRasterBand*> mask_bands;
    for (int b = 1; b <= mask->GetRasterCount(); ++b) mask_bands.push_back(mask->GetRasterBand(b));
    return build_overview_file(mask_ovr_path, mask_bands, levels, "NEAREST", options, from, to);
}

std::expected<void, std::string> write_overviews(GDALDataset& source, const std::vector<int>& levels,
                                                 const std::string& ovr_path, const char* mask_path,
                                                 const std::string& mask_ovr_path,
                                                 const WriteOptions& options) {
    std::vector<GDALRasterBand*> bands;
    for (int b = 1; b <= source.GetRasterCount(); ++b) bands.push_back(source.GetRasterBand(b));
    const double split = mask_path == nullptr ? 1.0 : 0.9;
    if (auto made = build_overview_file(ovr_path, bands, levels, overview_resampling(source, options),
                                        options, 0.0, split);
        !made)
        return made;
    if (mask_path == nullptr) return {};
    return write_mask_overviews(levels, mask_path, mask_ovr_path, options, split, 1.0);
}

}  // namespace vorn
