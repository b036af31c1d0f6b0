// The open: construction, identification and opening from a spec blob (the
// option's, the .vornspec's or the file's own directory's). With the blob
// given, an open reads no byte of the file: the blob is trusted.
#include "compat/gdal_compat.hpp"
#include "gdal/band.hpp"
#include "gdal/blob_source.hpp"
#include "gdal/boundary.hpp"
#include "gdal/frame_cache.hpp"
#include "gdal/gis.hpp"
#include "gdal/thread_option.hpp"
#include "platform/file_handle.hpp"
#include "platform/regular_file.hpp"
#include "platform/network.hpp"
#include "platform/pool.hpp"
#include "spec/gdal_type_names.hpp"

#include <vorn/driver.hpp>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal_priv.h>

#include <cstring>
#include <memory>
#include <vector>

namespace vorn {

const char* const Image::OPEN_OPTION_HEADER = "VORN_HEADER";
const char* const Image::OPEN_OPTION_THREADS = "NUM_THREADS";

Image::Image() : frames_(std::make_unique<FrameCache>()) {
    image_structure_.SetNameValue("INTERLEAVE", "BAND");
}

Image::~Image() {
    save_pam();
    // The reader points at the handle: drop it first, then close the file.
    reader_.reset();
    file_.reset();
    header_ = Header{};
}

// 1 with the header option; otherwise 1 for a file whose first bytes show a
// conforming file, and -1 (ask Open) for any other, which Open then leaves
// to the other drivers without a word.
int Image::Identify(GDALOpenInfo* info) {
    if (CSLFetchNameValue(info->papszOpenOptions, OPEN_OPTION_HEADER) != nullptr) return 1;
    return looks_conforming(*info) ? 1 : -1;
}

namespace {

// The dataset's decoding threads for the "NUM_THREADS" option: 0 runs
// reads inline. Asking for the pool here makes it, or grows it, to this count.
unsigned threads_for_option(const char* name, const char* value) {
    if (value == nullptr) return 0;
    const ThreadOption option = read_thread_option(name, value);
    int n = option.all_cpus ? CPLGetNumCPUs() : option.count;
    if (n <= 1) return 0;
    if (n > static_cast<int>(MAX_POOL_WORKERS)) {
        CPLDebug("VORN", "NUM_THREADS=%d clamped to %u", n, MAX_POOL_WORKERS);
        n = static_cast<int>(MAX_POOL_WORKERS);
    }
    (void)shared_pool(static_cast<unsigned>(n));
    return static_cast<unsigned>(n);
}

// The dataset's file. When it cannot be opened the message says why: the
// system's reason for a local file, GDAL's words for one behind a network
// (which opens with retries: the HTTP status, curl's message).
std::shared_ptr<FileHandle> open_dataset_file(const char* name, const std::string& earlier_cause) {
    std::string cause;
    auto owner = std::make_shared<FileHandle>(is_remote(name)
                                                  ? net::open_network_file(name, &cause, earlier_cause)
                                                  : open_local_file(name, &cause));
    if (!*owner && cause.empty())
        CPLError(CE_Failure, CPLE_OpenFailed, "Cannot open file: %s", name);
    else if (!*owner)
        CPLError(CE_Failure, CPLE_OpenFailed, "Cannot open file: %s: %s", name, cause.c_str());
    return owner;
}

}  // namespace

ThreadPool* Image::pool() const { return threads_ >= 2 ? &shared_pool(threads_) : nullptr; }

GDALDataset* Image::Open(GDALOpenInfo* info) {
    const char* option = CSLFetchNameValue(info->papszOpenOptions, OPEN_OPTION_HEADER);
    if (option == nullptr && !looks_conforming(*info)) return nullptr;
    if (info->eAccess == GA_Update) {
        CPLError(CE_Failure, CPLE_NotSupported, "VORN is read-only");
        return nullptr;
    }
    // GDAL's own open of the file, when it failed, left its cause here.
    const std::string earlier_cause =
        info->fpL == nullptr && VSIGetLastErrorNo() != 0 ? VSIGetLastErrorMsg() : "";
    // Out of memory, or no thread for the pool: what was built is released
    // (a partly built dataset closes its file) and the caller gets an error.
    return at_gdal_boundary<GDALDataset*>("VORN", nullptr, [&]() -> GDALDataset* {
        // With the option, no byte of the file is read here.
        auto parsed = option != nullptr ? header_from_option(option) : header_for_file(*info);
        if (!parsed) return nullptr;
        // GDAL's machinery (the MEM datasets of staged reads among it) cannot
        // handle a type this release does not know. Signed bytes are shown as
        // GDAL before 3.7 shows them: Byte, marked PIXELTYPE=SIGNEDBYTE.
        const bool signed_bytes =
            parsed->dtype == GDT_Int8 && !compat::gdal_knows_type(GDT_Int8);
        if (signed_bytes) parsed->dtype = GDT_Byte;
        if (!compat::gdal_knows_type(parsed->dtype)) {
            CPLError(CE_Failure, CPLE_NotSupported,
                     "VORN: %s samples need GDAL %s or later (this is GDAL %s)",
                     data_type_name(parsed->dtype),
                     gdal_release_for_type(parsed->dtype),
                     GDALVersionInfo("RELEASE_NAME"));
            return nullptr;
        }
        if (!GDALCheckBandCount(parsed->band_count, FALSE)) {
            CPLError(CE_Failure, CPLE_AppDefined, "VORN: unreasonable band count %u",
                     unsigned{parsed->band_count});
            return nullptr;
        }

        if (const auto what = not_regular_file(info->pszFilename)) {
            CPLError(CE_Failure, CPLE_OpenFailed, "Cannot open file: %s (%.*s, not a regular file)",
                     info->pszFilename, static_cast<int>(what->size()), what->data());
            return nullptr;
        }
        auto owner = open_dataset_file(info->pszFilename, earlier_cause);
        if (!*owner) return nullptr;
        // The dataset shares the owner, seen as the handle it holds.
        std::shared_ptr<VSIVirtualHandle> file(owner, &owner->handle());

        auto image = std::make_unique<Image>();
        image->path_ = info->pszFilename;
        image->signed_bytes_ = signed_bytes;
        image->header_ = std::move(*parsed);
        image->file_ = std::move(file);
        image->reader_.emplace(image->file_.get(), info->pszFilename);
        image->nRasterXSize = static_cast<int>(image->header_.width);
        image->nRasterYSize = static_cast<int>(image->header_.height);
        for (int i = 1; i <= image->header_.band_count; ++i) {
            auto band = std::make_unique<Band>(image.get(), i);
            image->SetBand(i, band.release());
        }
        image->SetDescription(info->pszFilename);
        // Only the name is kept: the .ovr, .msk and .aux.xml are looked for
        // on first need (so those made after the open are found). Behind a
        // network, where each look costs a request, GDAL's list of the
        // file's siblings (where it has one) is kept too, and what it lacks
        // is not looked for, as GTiff does.
        char** siblings = VSIIsLocal(info->pszFilename) ? nullptr : info->GetSiblingFiles();
        image->have_siblings_ = siblings != nullptr;
        image->siblings_ = CPLStringList(CSLDuplicate(siblings), TRUE);
        image->oOvManager.Initialize(image.get(), info->pszFilename, siblings);
        // As GTiff: the open option, else the GDAL_NUM_THREADS configuration option.
        const char* threads = CSLFetchNameValue(info->papszOpenOptions, OPEN_OPTION_THREADS);
        image->threads_ =
            threads != nullptr
                ? threads_for_option(OPEN_OPTION_THREADS, threads)
                : threads_for_option("GDAL_NUM_THREADS", CPLGetConfigOption("GDAL_NUM_THREADS", nullptr));
        image->nOpenFlags = GDAL_OF_RASTER | GDAL_OF_THREAD_SAFE;
        return image.release();
    });
}

}  // namespace vorn
