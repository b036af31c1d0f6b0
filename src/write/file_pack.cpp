// pack_file and write_file: a whole pack, staged and committed, from a file
// any GDAL driver reads or from a caller's buffer.
#include "write/buffer_dataset.hpp"
#include "write/conforming_file.hpp"
#include "write/gis_tags.hpp"
#include "write/overview_file.hpp"
#include "write/overview_record.hpp"
#include "write/packed_driver.hpp"
#include "write/packs.hpp"
#include "write/progress_share.hpp"
#include "write/spec_companion.hpp"
#include "write/view_source.hpp"

#include "compat/gdal_compat.hpp"
#include "platform/gdal_errors.hpp"
#include "spec/gdal_type_names.hpp"

#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace vorn {

namespace {

using std::unexpected;

// Device and inode together identify a file, and stat follows links, so two spellings of a path, a
// symlink or a hard link all compare equal.
bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The share of the progress the file itself takes when overviews follow.
constexpr double FILE_SHARE = 0.8;

// Three outcomes: the levels to build, an error when levels were listed for a type this GDAL does
// not know, or an empty list. Callers take an empty list to mean that no overview file is written.
std::expected<std::vector<int>, std::string> buffer_overview_levels(GDALDataset& mem,
                                                                    GDALDataType type,
                                                                    const WriteOptions& options) {
    if (compat::gdal_knows_type(type)) return overview_levels_for(mem, options);
    // Levels the caller listed, such as {2, 4}, are a request that must be met or refused.
    // Automatic overviews may fall back to none, so the file itself can still be written.
    if (!options.overviews.automatic && !options.overviews.levels.empty())
        return unexpected("GDAL " + std::string(GDALVersionInfo("RELEASE_NAME")) +
                          " cannot build overviews of " + type_name(type) + " samples (GDAL " +
                          gdal_release_for_type(type) + " can)");
    return std::vector<int>{};  // automatic: none GDAL cannot resample
}

// A failure of a staged pack, its message naming the final files.
std::unexpected<Error> with_final_names(const StagedPack& output, Error e) {
    e.message = output.with_final_names(std::move(e.message));
    return std::unexpected(std::move(e));
}

}  // namespace

// A destination that stat cannot find passes, since a new file is the ordinary case.
std::optional<std::string> directory_problem(const char* destination) {
    struct stat st;
    if (stat(destination, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return std::string("the destination ") + destination + " is a directory, not a file";
}

// The companions are compared as well as the destination, because a pack can replace them too:
// with destination a.tif, a source file that is the same inode as one of a.tif's companions is
// refused. The message names both paths, as they may be spelled differently.
std::optional<std::string> same_file_problem(const std::vector<std::string>& source_files,
                                             const std::string& destination) {
    std::vector<std::string> targets{destination};
    for (const char* suffix : StagedPack::COMPANIONS) targets.push_back(destination + suffix);
    for (const std::string& target : targets) {
        struct stat dst;
        // A target that does not exist yet cannot be one of the source's files.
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

// The caller's name comes first, then whatever GDAL lists, so the source is checked even when the
// driver reports no files. Duplicates do no harm, as the list is just compared against. GDAL hands
// the list over to the caller, hence CSLDestroy.
std::vector<std::string> source_files(GDALDatasetH source, const char* name) {
    std::vector<std::string> files{name};
    char** list = GDALGetFileList(source);
    for (char** f = list; f != nullptr && *f != nullptr; ++f) files.emplace_back(*f);
    CSLDestroy(list);
    return files;
}

// Tries any raster driver first, then the VORN driver by name, and looks for a cause once both
// have failed. The caller owns the handle returned and must close it.
std::expected<GDALDatasetH, std::string> open_raster_source(const char* source) {
    GDALAllRegister();
    register_packed_driver();  // a packed file repacks (other tiles, another profile)
    constexpr unsigned RASTER = GDAL_OF_RASTER | GDAL_OF_READONLY;
    std::string why;
    bool missing = false;
    GDALDatasetH ds = nullptr;
    {
        const GdalErrorGuard<KeepNothing> quiet;
        // Without GDAL's verdict: what failed is a driver's or the file
        // system's (a damaged file, an HTTP status), said in its own words.
        CPLErrorReset();
        ds = GDALOpenEx(source, RASTER, nullptr, nullptr, nullptr);
        // Copied at once, because the next open may replace GDAL's last error. If both opens fail,
        // the message reported is therefore the one from the first.
        why = CPLGetLastErrorMsg();
        // GTiff claims a packed file and fails for want of the codec.
        const char* const packed[] = {"VORN", nullptr};
        if (ds == nullptr) ds = GDALOpenEx(source, RASTER, packed, nullptr, nullptr);
        // Nothing failed, no driver took it: a name that is not there gets
        // the system's cause (GDAL's own words name the source once more),
        // anything else GDAL's verdict.
        if (ds == nullptr && why.empty()) {
            VSIStatBufL st;
            // VSIStatExL also understands GDAL's virtual paths, which the plain stat used for
            // destinations does not.
            missing = VSIStatExL(source, &st, VSI_STAT_EXISTS_FLAG) != 0;
            if (!missing) {
                CPLErrorReset();
                // This open is repeated for its message: GDAL_OF_VERBOSE_ERROR makes GDAL say that
                // no driver recognised the name. The close releases a dataset should one come back
                // after all.
                GDALClose(GDALOpenEx(source, RASTER | GDAL_OF_VERBOSE_ERROR, nullptr, nullptr, nullptr));
                why = CPLGetLastErrorMsg();
            }
        }
    }
    if (missing) why = std::strerror(ENOENT);
    if (ds == nullptr)
        return unexpected(std::string("could not open ") + source + (why.empty() ? "" : ": " + why));
    return ds;
}

// The checks run from the cheapest on: names, then the destination, then opening the source, then
// comparing its files with the targets. Staging starts after all of them, so a refused call has
// staged nothing. The bytes returned are those try_pack_dataset produced, handed back once the
// commit has succeeded.
std::expected<std::vector<std::byte>, Error> try_pack_file(const char* source,
                                                           const char* destination,
                                                           const WriteOptions& options) {
    if (source == nullptr || destination == nullptr || *source == '\0' || *destination == '\0')
        return fail(Cause::invalid_argument, "source and destination must be named");
    if (auto problem = directory_problem(destination))
        return fail(Cause::invalid_argument, std::move(*problem));
    auto opened = open_raster_source(source);
    if (!opened) return fail(Cause::cannot_open, std::move(opened.error()));
    // From here the dataset is closed on every return path.
    geo::DatasetPtr ds(GDALDataset::FromHandle(*opened));
    if (auto problem = same_file_problem(source_files(GDALDataset::ToHandle(ds.get()), source),
                                         destination))
        return fail(Cause::invalid_argument, std::move(*problem));
    StagedPack output(destination);
    auto blob = try_pack_dataset(GDALDataset::ToHandle(ds.get()), source, output, options);
    if (!blob) return with_final_names(output, std::move(blob.error()));
    if (auto failed = output.commit()) return fail(Cause::cannot_write, std::move(*failed));
    return blob;
}

// The same work with the error reduced to its message; callers who need the Cause use
// try_pack_file.
std::expected<std::vector<std::byte>, std::string> pack_file(const char* source,
                                                            const char* destination,
                                                            const WriteOptions& options) {
    return message_only(try_pack_file(source, destination, options));
}

// A dry run of the checks in try_write_file: it plans the geometry, wraps the buffer and works out
// the overview levels, then drops the results and returns the first problem found. It writes no
// file, so it can be asked before a destination is chosen.
std::optional<std::string> write_problem(const RasterView& raster, const RasterDescription& description,
                                         const WriteOptions& options) {
    if (raster.data == nullptr) return "raster data is null";
    GDALAllRegister();
    // Strides are all given or all left at 0. A pixel stride of 2 with a line stride of 0 is
    // refused, while a band stride of 0 passes for a single band, where no second band has to be
    // found.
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

// Validates, stages the file, its spec companion and any overviews, then commits them together. A
// failure in any stage returns before the commit.
std::expected<std::vector<std::byte>, Error> try_write_file(const char* destination,
                                                            const RasterView& raster,
                                                            const RasterDescription& description,
                                                            const WriteOptions& options) {
    if (destination == nullptr || *destination == '\0')
        return fail(Cause::invalid_argument, "the destination must be named");
    if (auto problem = directory_problem(destination))
        return fail(Cause::invalid_argument, std::move(*problem));
    if (auto problem = write_problem(raster, description, options))
        return fail(Cause::invalid_argument, std::move(*problem));
    // write_problem returns just a message, so the geometry, the dataset and the levels are worked
    // out again here to be used.
    auto geometry = plan_geometry(raster.width, raster.height, raster.band_count, raster.dtype, options);
    if (!geometry) return fail(Cause::invalid_argument, std::move(geometry.error()));
    auto mem = buffer_dataset(raster, description);
    if (!mem) return fail(Cause::invalid_argument, std::move(mem.error()));
    auto levels = buffer_overview_levels(**mem, raster.dtype, options);
    if (!levels) return fail(Cause::invalid_argument, std::move(levels.error()));

    StagedPack output(destination);
    WriteOptions kept = options;
    kept.mask_kept_beside = true;
    kept.overviews_kept_beside = true;
    // With overviews the file reports progress from 0 to 0.8 and the overviews from 0.8 to 1.
    // Without them the file takes the whole range, so progress still runs to 1.
    const ProgressShare file_share(options, 0.0, levels->empty() ? 1.0 : FILE_SHARE);
    ViewSource pixels(with_strides(raster), geometry->sample.bytes());
    std::vector<TiffEntry> descriptive = gis_entries(**mem, kept);
    // The levels go into the file's tags before the overviews exist. That holds together because a
    // failed overview build returns before the commit.
    record_overview_levels(descriptive, raster.width, raster.height, *levels);
    auto blob = write_conforming_file(output.data_path().c_str(), *geometry, pixels,
                                      file_share.applied_to(kept), std::move(descriptive));
    if (!blob) return with_final_names(output, std::move(blob.error()));
    // The companion is made from the bytes just written, so it has to follow the file.
    if (auto spec = write_spec_companion(*blob, output); !spec)
        return with_final_names(output, {Cause::cannot_write, std::move(spec.error())});
    if (!levels->empty()) {
        const ProgressShare overview_share(options, FILE_SHARE, 1.0);
        // The overviews are resampled from the caller's buffer through its dataset, not read back
        // from the packed file, so the buffer must stay valid until here.
        if (auto built = write_overviews(**mem, *levels, output.companion_path(".ovr"), nullptr,
                                         output.companion_path(".msk.ovr"),
                                         overview_share.applied_to(kept));
            !built)
            return with_final_names(output, {Cause::cannot_write, std::move(built.error())});
    }
    if (auto failed = output.commit()) return fail(Cause::cannot_write, std::move(*failed));
    return blob;
}

std::expected<std::vector<std::byte>, std::string> write_file(const char* destination,
                                                             const RasterView& raster,
                                                             const RasterDescription& description,
                                                             const WriteOptions& options) {
    return message_only(try_write_file(destination, raster, description, options));
}

}  // namespace vorn
