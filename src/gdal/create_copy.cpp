// Writing through GDAL (gdal_translate -of VORN, gdal.Translate, rasterio's
// copy): the driver's CreateCopy packs the source as `vorn pack` does, with
// the same staging, and opens the result.
#include "gdal/boundary.hpp"
#include "gdal/create_copy.hpp"
#include "gdal/thread_option.hpp"
#include "platform/pool.hpp"
#include "write/overview_file.hpp"

#include <vorn/driver.hpp>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace vorn {

// Option list in GDAL's XML form. It only describes the options: write_options parses them and
// repeats the names, defaults and limits, so a change to one has to be made in both.
const char* const CREATION_OPTIONS =
    "<CreationOptionList>"
    "  <Option name='BLOCKSIZE' type='int' min='1' max='65535' default='256' "
    "description='Tile width and height in pixels'/>"
    "  <Option name='PROFILE' type='string-select' default='default' "
    "description='fast: quickest packing and decoding, larger files; default: small files that decode fast; small: "
    "smallest files, slowest packing'>"
    "    <Value>fast</Value><Value>default</Value><Value>small</Value>"
    "  </Option>"
    "  <Option name='CHECKSUMS' type='boolean' default='YES' description='A checksum in each "
    "tile frame, so that a read tells a damaged tile from a good one (5 bytes a tile)'/>"
    "  <Option name='NUM_THREADS' type='string' default='ALL_CPUS' description='Compression "
    "threads: a number or ALL_CPUS'/>"
    "  <Option name='OVERVIEWS' type='string' default='AUTO' description='Overviews built "
    "beside the file (.ovr): AUTO (for a raster larger than 1024 pixels on a side, levels "
    "2, 4, 8, ... until the smallest fits in one tile), NONE, or levels such as 2,4,8'/>"
    "  <Option name='OVERVIEW_RESAMPLING' type='string' description='GDAL resampling of "
    "the overviews (NEAREST, AVERAGE, BILINEAR, CUBIC, LANCZOS, MODE, ...); default NEAREST "
    "for paletted rasters, else AVERAGE; masks always NEAREST'/>"
    "</CreationOptionList>";

namespace {

// Receives warnings raised during packing; they are reported at CE_Warning, so they do not make
// the operation fail. The second argument is not needed.
void warn(const char* message, void*) { CPLError(CE_Warning, CPLE_AppDefined, "VORN: %s", message); }

}  // namespace

// Shared by create and create_copy. Starts from WriteOptions' defaults, and raises the CPLError
// itself before returning nothing, so callers just give up. Progress is left unset; create_copy
// fills it in.
std::optional<WriteOptions> write_options(CSLConstList co) {
    WriteOptions w;
    const char* block = CSLFetchNameValueDef(co, "BLOCKSIZE", "256");
    char* end = nullptr;
    const long size = std::strtol(block, &end, 10);
    // Rejects text without digits (`end` has not moved), trailing characters ("256x") and values
    // out of range. A number too large for long is clamped by strtol to its maximum and so fails
    // the upper limit too. What passes fits the 16-bit tile fields.
    if (end == block || *end != '\0' || size < 1 || size > 65535) {
        CPLError(CE_Failure, CPLE_IllegalArg, "VORN: BLOCKSIZE=%s is not 1 to 65535", block);
        return std::nullopt;
    }
    w.tile_width = w.tile_height = static_cast<std::uint16_t>(size);
    const char* profile = CSLFetchNameValueDef(co, "PROFILE", "default");
    // GDAL's option values take any case (rasterio passes them upper-cased).
    std::string lower(profile);
    // The cast through unsigned char is needed because std::tolower is undefined for negative
    // values, which a plain char above 127 can be.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto picked = profile_from_name(lower);
    if (!picked) {
        CPLError(CE_Failure, CPLE_IllegalArg, "VORN: PROFILE=%s is not fast, default or small",
                 profile);
        return std::nullopt;
    }
    w.profile = *picked;
    w.checksums = CPLFetchBool(co, "CHECKSUMS", true);
    const char* threads = CSLFetchNameValueDef(co, "NUM_THREADS", "ALL_CPUS");
    const ThreadOption count = read_thread_option("NUM_THREADS", threads);
    // 0 stands for all processors here, so an explicit count is never allowed to become 0: counts
    // below 1 become 1, and those above MAX_POOL_WORKERS are cut to it.
    w.threads = count.all_cpus ? 0 : std::clamp(count.count, 1, static_cast<int>(MAX_POOL_WORKERS));
    auto overviews = parse_overview_levels(CSLFetchNameValueDef(co, "OVERVIEWS", "AUTO"));
    if (!overviews) {
        CPLError(CE_Failure, CPLE_IllegalArg, "VORN: OVERVIEWS: %s", overviews.error().c_str());
        return std::nullopt;
    }
    w.overviews = std::move(*overviews);
    // Set after the levels, because the assignment above replaces the whole `overviews` struct;
    // the check that follows then sees levels and resampling together.
    w.overviews.resampling = CSLFetchNameValueDef(co, "OVERVIEW_RESAMPLING", "");
    if (auto checked = check_overview_options(w.overviews); !checked) {
        CPLError(CE_Failure, CPLE_IllegalArg, "VORN: OVERVIEW_RESAMPLING: %s", checked.error().c_str());
        return std::nullopt;
    }
    w.warning = warn;
    return w;
}

// Packs, commits, then opens the result. `strict` is ignored. Null is returned after any failure,
// each raised as a CPLError.
GDALDataset* create_copy(const char* path, GDALDataset* source, int /*strict*/, char** options,
                         GDALProgressFunc progress, void* progress_arg) {
    return at_gdal_boundary<GDALDataset*>("VORN", nullptr, [&]() -> GDALDataset* {
        auto w = write_options(options);
        if (!w) return nullptr;
        // Passed on so that the caller sees progress while pack_dataset runs; a dataset made by
        // create has no such callback at close.
        w->progress = progress;
        w->progress_arg = progress_arg;
        StagedPack output(path);
        const auto blob = pack_dataset(GDALDataset::ToHandle(source), output, *w);
        if (!blob) {
            // The message goes through with_final_names so that it speaks of the files the user
            // asked for, not of staging names.
            CPLError(CE_Failure, CPLE_AppDefined, "VORN: %s", output.with_final_names(blob.error()).c_str());
            return nullptr;
        }
        // Must succeed before the open below, which looks for the file under its final name.
        if (const auto failed = output.commit()) {
            CPLError(CE_Failure, CPLE_FileIO, "VORN: %s", failed->c_str());
            return nullptr;
        }
        // Opened read-only and directly through Image::Open, without GDAL's search for a driver;
        // the caller owns the dataset returned.
        GDALOpenInfo info(path, GA_ReadOnly);
        return Image::Open(&info);
    });
}

}  // namespace vorn
