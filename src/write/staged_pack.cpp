// StagedPack and pack_dataset: a pack's files appear together or not at all.
#include "platform/file_handle.hpp"
#include "write/convert.hpp"
#include "write/overview_feed.hpp"
#include "write/overview_file.hpp"
#include "write/packs.hpp"
#include "write/progress_share.hpp"
#include "write/spec_companion.hpp"
#include "write/stale_staging.hpp"

#include <vorn/vorn.hpp>

#include <cpl_conv.h>
#include <cpl_vsi.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn {

namespace {

// An existing symbolic link is followed, so its target is what gets replaced.
std::string resolved(const std::string& path) {
    // lstat looks at the link itself, where stat would follow it. When realpath fails, as for a
    // dangling link, the path is returned unchanged and the link itself gets replaced.
    struct stat link;
    if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;
    std::string out(real);
    std::free(real);
    return out;
}

bool exists(const std::string& path) {
    VSIStatBufL st;
    return VSIStatExL(path.c_str(), &st, VSI_STAT_EXISTS_FLAG) == 0;
}

}  // namespace

StagedPack::StagedPack(const std::string& destination) {
    for (std::size_t i = 0; i < FILES; ++i) {
        final_[i] = resolved(i == 0 ? destination : destination + COMPANIONS[i - 1]);
        staged_[i] = staging_name_for(final_[i]);
    }
    remove_stale_staging(final_[0], COMPANIONS);
}

std::string StagedPack::with_final_names(std::string message) const {
    for (std::size_t i = 0; i < FILES; ++i)
        for (auto at = message.find(staged_[i]); at != std::string::npos;
             at = message.find(staged_[i], at + final_[i].size()))
            message.replace(at, staged_[i].size(), final_[i]);
    return message;
}

StagedPack::~StagedPack() {
    if (!committed_)
        for (const std::string& name : staged_) VSIUnlink(name.c_str());
}

const std::string& StagedPack::companion_path(const char* suffix) const {
    for (std::size_t i = 0; i < COMPANIONS.size(); ++i)
        if (std::strcmp(COMPANIONS[i], suffix) == 0) return staged_[i + 1];
    return staged_[0];  // callers pass one of COMPANIONS
}

std::optional<std::string> StagedPack::commit() {
    // Derived from the older file, they must never sit beside the new one,
    // even for the moment between two renames.
    for (std::size_t i = 1; i < FILES; ++i)
        if (std::string_view(COMPANIONS[i - 1]).ends_with(".ovr")) VSIUnlink(final_[i].c_str());
    if (VSIRename(staged_[0].c_str(), final_[0].c_str()) != 0)
        return "could not replace " + final_[0] + ": " + std::strerror(errno);
    // The new data file is in place from here on and the destructor stops cleaning up, so the loop
    // below has to remove leftover staged files itself.
    committed_ = true;
    std::optional<std::string> failed;
    for (std::size_t i = 1; i < FILES; ++i) {
        // This pack made no such companion, so one left from the older file would describe the
        // wrong data.
        if (!exists(staged_[i])) {
            if (exists(final_[i])) VSIUnlink(final_[i].c_str());
            continue;
        }
        if (VSIRename(staged_[i].c_str(), final_[i].c_str()) != 0) {
            // Only the first failure is returned, while the loop still handles the other
            // companions. The message is built before the unlinks, which may change errno.
            if (!failed) failed = "could not replace " + final_[i] + ": " + std::strerror(errno);
            VSIUnlink(final_[i].c_str());
            VSIUnlink(staged_[i].c_str());
        }
    }
    return failed;
}

std::expected<void, std::string> write_spec_companion(const std::vector<std::byte>& blob,
                                                      const StagedPack& output) {
    const std::string& spec = output.companion_path(".vornspec");
    FileHandle file(spec.c_str(), "wb");
    if (file && file.write(blob.data(), blob.size()) && file.close()) return {};
    return std::unexpected("could not write " + spec + ": " + std::strerror(errno));
}

namespace {

// The share of the progress the file itself takes when overviews follow.
constexpr double FILE_SHARE = 0.8;

}  // namespace

std::expected<std::vector<std::byte>, Error> try_pack_dataset(GDALDatasetH source,
                                                              std::string_view source_name,
                                                              const StagedPack& output,
                                                              const WriteOptions& options) {
    if (source == nullptr) return fail(Cause::invalid_argument, "source dataset is null");
    if (auto checked = check_overview_options(options.overviews); !checked)
        return fail(Cause::invalid_argument, std::move(checked.error()));
    GDALDataset& ds = *GDALDataset::FromHandle(source);
    const std::vector<int> levels =
        ds.GetRasterCount() > 0 ? overview_levels_for(ds, options) : std::vector<int>{};
    WriteOptions kept = options;
    kept.mask_kept_beside = true;
    kept.overviews_kept_beside = !levels.empty();
    const ProgressShare file_share(options, 0.0, levels.empty() ? 1.0 : FILE_SHARE);
    // The overviews are built from the strips as the pack reads them where
    // the view shows GDAL the source's masks (a mask of the source's own:
    // from the source afterwards).
    std::unique_ptr<OverviewFeed> feed;
    if (!levels.empty())
        feed = OverviewFeed::start(ds, levels, overview_resampling(ds, options),
                                   output.companion_path(".ovr"), kept);
    auto blob = convert_dataset_into(source, output.data_path().c_str(), file_share.applied_to(kept),
                                     feed.get(), levels, source_name);
    if (feed) {
        if (auto built = feed->finish(blob.has_value()); !built && blob)
            return fail(Cause::cannot_write, std::move(built.error()));
    }
    if (!blob) return blob;
    if (auto spec = write_spec_companion(*blob, output); !spec)
        return fail(Cause::cannot_write, std::move(spec.error()));
    // The mask and the overviews are read from the source and written
    // beside the file; their failures carry no finer cause.
    const std::string& mask_path = output.companion_path(".msk");
    auto mask = write_mask(source, mask_path.c_str(), kept);
    if (!mask) return fail(Cause::cannot_write, "could not keep the source's mask: " + mask.error());
    if (levels.empty()) return blob;
    const ProgressShare overview_share(options, FILE_SHARE, 1.0);
    const WriteOptions shared = overview_share.applied_to(kept);
    if (!feed) {
        if (auto built = write_overviews(ds, levels, output.companion_path(".ovr"),
                                         *mask ? mask_path.c_str() : nullptr,
                                         output.companion_path(".msk.ovr"), shared);
            !built)
            return fail(Cause::cannot_write, std::move(built.error()));
        return blob;
    }
    // The .ovr is built; a source the feed took has no mask of its own, but
    // should a driver keep one beside nodata or alpha, its levels follow.
    if (*mask) {
        if (auto built = write_mask_overviews(levels, mask_path.c_str(),
                                              output.companion_path(".msk.ovr"), shared, 0.0, 1.0);
            !built)
            return fail(Cause::cannot_write, std::move(built.error()));
    }
    shared.progress(1.0, nullptr, shared.progress_arg);
    return blob;
}

std::expected<std::vector<std::byte>, std::string> pack_dataset(GDALDatasetH source,
                                                                const StagedPack& output,
                                                                const WriteOptions& options,
                                                                const char* source_name) {
    return message_only(try_pack_dataset(
        source, source_name != nullptr ? source_name : "the source", output, options));
}

}  // namespace vorn
