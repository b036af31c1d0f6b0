// Image: construction, identification and opening from a base64 spec blob.
// An open reads no byte of the file: the blob is trusted.
#include "compat/gdal_compat.hpp"
#include "gdal/band.hpp"
#include "read/pool.hpp"

#include <vorn/vorn.hpp>

#include <cpl_string.h>
#include <gdal_priv.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace vorn {

const char* const Image::OPEN_OPTION_HEADER = "VORN_HEADER";
const char* const Image::OPEN_OPTION_THREADS = "NUM_THREADS";

Image::Image() = default;

Image::~Image() {
    // The reader points at the handle: drop it first, then close the file.
    reader_.reset();
    file_.reset();
    header_ = Header{};
}

int Image::Identify(GDALOpenInfo* info) {
    return CSLFetchNameValue(info->papszOpenOptions, OPEN_OPTION_HEADER) != nullptr ? 1 : -1;
}

namespace {

constexpr int MAX_THREADS = 1024;

// Like atoi (leading blanks, sign, leading digits), but saturating instead of
// overflowing, so a hostile value still lands in the clamp.
int parse_count(const char* text) {
    errno = 0;
    const long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// The dataset's pool for the "NUM_THREADS" option: null runs reads inline.
ThreadPool* pool_for_option(const char* value) {
    if (value == nullptr) return nullptr;
    int n = EQUAL(value, "ALL_CPUS") ? CPLGetNumCPUs() : parse_count(value);
    if (n <= 1) return nullptr;
    if (n > MAX_THREADS) {
        CPLDebug("VORN", "NUM_THREADS=%d clamped to %d", n, MAX_THREADS);
        n = MAX_THREADS;
    }
    return &shared_pool(static_cast<unsigned>(n));
}

// shared_ptr calls its deleter even for a null pointer.
struct HandleCloser {
    void operator()(VSIVirtualHandle* h) const {
        if (h != nullptr) VSIFCloseL(reinterpret_cast<VSILFILE*>(h));
    }
};

}  // namespace

GDALDataset* Image::Open(GDALOpenInfo* info) {
    const char* encoded = CSLFetchNameValue(info->papszOpenOptions, OPEN_OPTION_HEADER);
    if (encoded == nullptr) return nullptr;
    if (info->eAccess == GA_Update) {
        CPLError(CE_Failure, CPLE_NotSupported, "VORN is read-only");
        return nullptr;
    }

    std::vector<char> decoded(encoded, encoded + std::strlen(encoded) + 1);
    const int length = CPLBase64DecodeInPlace(reinterpret_cast<GByte*>(decoded.data()));
    if (length <= 0) {
        CPLError(CE_Failure, CPLE_AppDefined, "Failed to base64-decode VORN_HEADER");
        return nullptr;
    }
    auto parsed = parse_blob(
        std::span(reinterpret_cast<const std::byte*>(decoded.data()), std::size_t(length)));
    if (!parsed) {
        const std::string_view why = describe(parsed.error());
        CPLError(CE_Failure, CPLE_AppDefined, "VORN blob invalid: %.*s",
                 static_cast<int>(why.size()), why.data());
        return nullptr;
    }
    decoded = {};
    // GDAL's machinery (the MEM datasets of staged reads among it) cannot
    // handle a type this release does not know.
    if (!compat::gdal_knows_type(parsed->dtype)) {
        CPLError(CE_Failure, CPLE_NotSupported, "VORN: %s samples need GDAL %s or later (this is GDAL %s)",
                 compat::data_type_name(parsed->dtype),
                 compat::gdal_release_for_type(parsed->dtype), GDALVersionInfo("RELEASE_NAME"));
        return nullptr;
    }
    if (!GDALCheckBandCount(parsed->band_count, FALSE)) {
        CPLError(CE_Failure, CPLE_AppDefined, "VORN: unreasonable band count %u",
                 unsigned{parsed->band_count});
        return nullptr;
    }

    std::shared_ptr<VSIVirtualHandle> file(
        reinterpret_cast<VSIVirtualHandle*>(VSIFOpenL(info->pszFilename, "rb")), HandleCloser{});
    if (!file) {
        CPLError(CE_Failure, CPLE_OpenFailed, "Cannot open file: %s", info->pszFilename);
        return nullptr;
    }

    auto image = std::make_unique<Image>();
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
    image->pool_ = pool_for_option(CSLFetchNameValue(info->papszOpenOptions, OPEN_OPTION_THREADS));
    image->nOpenFlags = GDAL_OF_RASTER | GDAL_OF_THREAD_SAFE;
    return image.release();
}

}  // namespace vorn
