// pack_file and write_file: a whole pack, staged and committed, from a file
// any GDAL driver reads or from a caller's buffer.
#include "write/buffer_dataset.hpp"
#include "write/conforming_file.hpp"
#include "write/gis_tags.hpp"
#include "write/overview_file.hpp"
#include "write/overview_record.hpp"
#include "write/packed_driver.hpp"
#include "write/progress_share.hpp"
#include "write/spec_companion.hpp"
#include "write/view_source.hpp"

#include "compat/gdal_compat.hpp"
#include "platform/gdal_errors.hpp"
#include "spec/gdal_type_names.hpp"

#include <cpl_error.h>
#include <cpl_string.h>

#include <sys/stat.h>

namespace vorn {

namespace {

using std::unexpected;

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The share of the progress the file itself takes when overviews follow.
constexpr double FILE_SHARE = 0.8;

std::expected<std::vector<int>, std::string> buffer_overview_levels(GDALDataset& mem,
                                                                    GDALDataType type,
                                                                    const WriteOptions& options) {
    if (compat::gdal_knows_type(type)) return overview_levels_for(mem, options);
    if (!options.overviews.automatic && !options.overviews.levels.empty())
        return unexpected("GDAL " + std::string(GDALVersionInfo("RELEASE_NAME")) +
                          " cannot build overviews of " + type_name(type) + " samples (GDAL " +
                          gdal_release_for_type(type) + " can)");
    return std::vector<int>{};  // automatic: none GDAL cannot resample
}

}  // namespace

std::optional<std::string> directory_problem(const char* destination) {
    struct stat st;
    if (stat(destination, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return std::string("the destination ") + destination + " is a directory, not a file";
}

std::optional<std::string> same_file_problem(const std::vector<std::string>& source_files,
                                             const std::string& destination) {
    std::vector<std::string> targets{destination};
    for (const char* suffix : StagedPack::COMPANIONS) targets.push_back(destination + suffix);
    for (const std::string& target : targets) {
        struct stat dst;
        if (stat(target.c_str(), &dst) != 0) continue;
        for (const std::string& file : source_files) {
            struct stat src;
            if (stat(file.c_str(), &src) == 0 && same_inode(src, dst))
                return "refusing to overwrite the source: " + target + " is the same file as " +
                       file;
        }
    }
    return std::nullopt;
}

std::vector<std::string> source_files(GDALDatasetH source, const char* name) {
    std::vector<std::string> files{name};
    char** list = GDALGetFileList(source);
    for (char** f = list; f != nullptr && *f != nullptr; ++f) files.emplace_back(*f);
    CSLDestroy(list);
    return files;
}

std::expected<GDALDatasetH, std::string> open_raster_source(const char* source) {
    GDALAllRegister();
    register_packed_driver();  // a packed file repacks (other tiles, another profile)
    std::string why;
    GDALDatasetH ds = nullptr;
    {
        const GdalErrorGuard<KeepNothing> quiet;
        CPLErrorReset();
        ds = GDALOpenEx(source, GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR, nullptr,
                        nullptr, nullptr);
        why = CPLGetLastErrorMsg();
        // GTiff claims a packed file and fails for want of the codec.
        const char* const packed[] = {"VORN", nullptr};
        if (ds == nullptr) ds = GDALOpenEx(source, GDAL_OF_RASTER | GDAL_OF_READONLY, packed, nullptr, nullptr);
    }
    // GDAL's "NAME: No such file or directory" names the source once more.
    if (const std::string named = std::string(source) + ": "; why.starts_with(named))
        why.erase(0, named.size());
    if (ds == nullptr)
        return unexpected(std::string("could not open ") + source + (why.empty() ? "" : ": " + why));
    return ds;
}

std::expected<std::vector<std::byte>, std::string> pack_file(const char* source,
                                                            const char* destination,
                                                            const WriteOptions& options) {
    if (source == nullptr || destination == nullptr || *source == '\0' || *destination == '\0')
        return unexpected(std::string("source and destination must be named"));
    if (auto problem = directory_problem(destination)) return unexpected(*problem);
    auto opened = open_raster_source(source);
    if (!opened) return unexpected(opened.error());
    geo::DatasetPtr ds(GDALDataset::FromHandle(*opened));
    if (auto problem = same_file_problem(source_files(GDALDataset::ToHandle(ds.get()), source),
                                         destination))
        return unexpected(*problem);
    StagedPack output(destination);
    auto blob = pack_dataset(GDALDataset::ToHandle(ds.get()), output, options);
    if (!blob) {
        std::string message = output.with_final_names(blob.error());
        if (const auto at = message.find(" of the source"); at != std::string::npos)
            message.replace(at, 14, std::string(" of ") + source);
        return unexpected(message);
    }
    if (auto failed = output.commit()) return unexpected(*failed);
    return blob;
}

std::optional<std::string> write_problem(const RasterView& raster, const RasterDescription& description,
                                         const WriteOptions& options) {
    if (raster.data == nullptr) return "raster data is null";
    GDALAllRegister();
    const bool packed = raster.pixel_stride == 0 && raster.line_stride == 0 && raster.band_stride == 0;
    if (!packed && (raster.pixel_stride == 0 || raster.line_stride == 0 ||
                    (raster.band_count > 1 && raster.band_stride == 0)))
        return "strides must be all 0 (packed) or each non-zero (the band stride may be 0 for one band)";
    auto geometry = plan_geometry(raster.width, raster.height, raster.band_count, raster.dtype, options);
    if (!geometry) return geometry.error();
    if (auto checked = check_overview_options(options.overviews); !checked) return checked.error();
    auto mem = buffer_dataset(raster, description);
    if (!mem) return mem.error();
    if (auto levels = buffer_overview_levels(**mem, raster.dtype, options); !levels) return levels.error();
    return std::nullopt;
}

std::expected<std::vector<std::byte>, std::string> write_file(const char* destination,
                                                             const RasterView& raster,
                                                             const RasterDescription& description,
                                                             const WriteOptions& options) {
    if (destination == nullptr || *destination == '\0')
        return unexpected(std::string("the destination must be named"));
    if (auto problem = directory_problem(destination)) return unexpected(*problem);
    if (auto problem = write_problem(raster, description, options)) return unexpected(*problem);
    auto geometry = plan_geometry(raster.width, raster.height, raster.band_count, raster.dtype, options);
    if (!geometry) return unexpected(geometry.error());
    auto mem = buffer_dataset(raster, description);
    if (!mem) return unexpected(mem.error());
    auto levels = buffer_overview_levels(**mem, raster.dtype, options);
    if (!levels) return unexpected(levels.error());

    StagedPack output(destination);
    WriteOptions kept = options;
    kept.mask_kept_beside = true;
    kept.overviews_kept_beside = true;
    const ProgressShare file_share(options, 0.0, levels->empty() ? 1.0 : FILE_SHARE);
    ViewSource pixels(with_strides(raster), geometry->sample.bytes());
    std::vector<TiffEntry> descriptive = gis_entries(**mem, kept);
    record_overview_levels(descriptive, raster.width, raster.height, *levels);
    auto blob = write_conforming_file(output.data_path().c_str(), *geometry, pixels,
                                      file_share.applied_to(kept), std::move(descriptive));
    if (!blob) return unexpected(output.with_final_names(blob.error()));
    if (auto spec = write_spec_companion(*blob, output); !spec)
        return unexpected(output.with_final_names(spec.error()));
    if (!levels->empty()) {
        const ProgressShare overview_share(options, FILE_SHARE, 1.0);
        if (auto built = write_overviews(**mem, *levels, output.companion_path(".ovr"), nullptr,
                                         output.companion_path(".msk.ovr"),
                                         overview_share.applied_to(kept));
            !built)
            return unexpected(output.with_final_names(built.error()));
    }
    if (auto failed = output.commit()) return unexpected(*failed);
    return blob;
}

}  // namespace vorn
