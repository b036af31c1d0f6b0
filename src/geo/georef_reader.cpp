// The georeferencing of a conforming file, as GDAL's GTiff driver reads its
// tags. GDAL refuses to open a TIFF whose codec it lacks, so the driver is
// shown an in-memory copy of the file's header and directory (with all the
// values they point to) whose compression says "none"; no tile is read.
#include "geo/gdal_handles.hpp"

#include "spec/le.hpp"
#include "spec/tiff_format.hpp"

#include <vorn/vorn.hpp>

#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorn {

namespace {

constexpr std::uint64_t MAX_ENTRIES = 4096;
constexpr std::uint64_t MAX_DIRECTORY_BYTES = std::uint64_t{64} << 20;
constexpr std::uint16_t COMPRESSION_NONE = 1;

struct FileCloser {
    void operator()(VSILFILE* f) const { VSIFCloseL(f); }
};

bool read_at(VSILFILE* f, std::uint64_t offset, std::byte* dst, std::size_t size) {
    return VSIFSeekL(f, offset, SEEK_SET) == 0 && VSIFReadL(dst, 1, size, f) == size;
}

// Header, first directory and every value outside it, with the compression
// entry rewritten to none.
std::expected<std::vector<std::byte>, std::string> directory_copy(const char* path) {
    std::unique_ptr<VSILFILE, FileCloser> file(VSIFOpenL(path, "rb"));
    if (!file) return std::unexpected(std::string("cannot open ") + path);

    std::byte head[tiff::HEADER_BYTES];
    if (!read_at(file.get(), 0, head, sizeof head) ||
        le::load<std::uint16_t>(head) != tiff::BYTE_ORDER_II ||
        le::load<std::uint16_t>(head + 2) != tiff::VERSION_BIG ||
        le::load<std::uint16_t>(head + 4) != tiff::OFFSET_SIZE)
        return std::unexpected("not a little-endian BigTIFF");
    const std::uint64_t ifd = le::load<std::uint64_t>(head + 8);
    std::byte count_bytes[8];
    if (ifd > MAX_DIRECTORY_BYTES || !read_at(file.get(), ifd, count_bytes, 8))
        return std::unexpected("directory out of range");
    const std::uint64_t count = le::load<std::uint64_t>(count_bytes);
    if (count == 0 || count > MAX_ENTRIES) return std::unexpected("directory out of range");

    std::vector<std::byte> entries(count * tiff::ENTRY_BYTES);
    if (!read_at(file.get(), ifd + 8, entries.data(), entries.size()))
        return std::unexpected("directory out of range");
    std::uint64_t end = ifd + 8 + entries.size() + 8;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::byte* e = entries.data() + tiff::ENTRY_BYTES * i;
        const std::uint64_t n = le::load<std::uint64_t>(e + 4);
        const std::uint64_t unit = tiff::type_size(le::load<std::uint16_t>(e + 2));
        if (unit != 0 && n > MAX_DIRECTORY_BYTES / unit)
            return std::unexpected("directory too large");
        if (n * unit <= 8) continue;  // held in the entry itself
        const std::uint64_t offset = le::load<std::uint64_t>(e + 12);
        if (offset > MAX_DIRECTORY_BYTES) return std::unexpected("directory too large");
        end = std::max(end, offset + n * unit);
    }
    if (end > MAX_DIRECTORY_BYTES) return std::unexpected("directory too large");

    std::vector<std::byte> copy(end);
    if (!read_at(file.get(), 0, copy.data(), copy.size()))
        return std::unexpected("directory out of range");
    for (std::uint64_t i = 0; i < count; ++i) {
        std::byte* e = copy.data() + ifd + 8 + tiff::ENTRY_BYTES * i;
        if (le::load<std::uint16_t>(e) == tiff::tag::COMPRESSION &&
            le::load<std::uint16_t>(e + 2) == tiff::type::SHORT &&
            le::load<std::uint64_t>(e + 4) == 1)
            le::store(e + 12, COMPRESSION_NONE);
    }
    return copy;
}

std::string next_view_name() {
    static std::atomic<std::uint64_t> counter{0};
    return "/vsimem/vorn_georef_" + std::to_string(counter.fetch_add(1)) + ".tif";
}

}  // namespace

std::expected<Georeference, std::string> read_georeference(const char* path) {
    auto copy = directory_copy(path);
    if (!copy) return std::unexpected(copy.error());

    GDALAllRegister();
    const std::string name = next_view_name();
    const geo::MemFileRemover remover(name);
    VSILFILE* view = VSIFileFromMemBuffer(name.c_str(), reinterpret_cast<GByte*>(copy->data()),
                                          copy->size(), FALSE);
    if (view == nullptr) return std::unexpected("GDAL cannot read the file's directory");
    VSIFCloseL(view);  // the in-memory file stays until the remover unlinks it
    const char* const gtiff_only[] = {"GTiff", nullptr};
    geo::DatasetPtr ds;
    {
        const geo::QuietErrors quiet;  // the directory is read only for its tags
        ds.reset(GDALDataset::FromHandle(GDALOpenEx(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY,
                                                    gtiff_only, nullptr, nullptr)));
    }
    if (!ds) return std::unexpected("GDAL cannot read the file's directory");

    Georeference out;
    std::array<double, 6> gt{};
    if (GDALGetGeoTransform(GDALDataset::ToHandle(ds.get()), gt.data()) == CE_None)
        out.geotransform = gt;
    if (const OGRSpatialReference* srs = ds->GetSpatialRef()) {
        char* wkt = nullptr;
        const char* const options[] = {"FORMAT=WKT2_2019", nullptr};
        if (srs->exportToWkt(&wkt, options) == OGRERR_NONE && wkt != nullptr) out.crs = wkt;
        CPLFree(wkt);
    }
    const char* aop = ds->GetMetadataItem(GDALMD_AREA_OR_POINT);
    out.pixel_is_point = aop != nullptr && EQUAL(aop, GDALMD_AOP_POINT);
    return out;
}

}  // namespace vorn
