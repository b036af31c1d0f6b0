// convert_dataset: a conforming file from any GDAL raster, strip by strip,
// so a raster larger than memory converts too.
#include "write/convert.hpp"

#include "write/conforming_file.hpp"

#include "compat/gdal_compat.hpp"
#include "write/gis_tags.hpp"
#include "write/overview_record.hpp"

#include <cpl_error.h>
#include <gdal_priv.h>

namespace vorn {

namespace {

// Feeds the tile writer from a GDAL dataset and shows the same strip to an optional sink, so one
// read serves both. It holds a reference, a bare pointer and a string_view, so the dataset, the
// sink and the name's characters must outlive it.
class DatasetSource final : public StripSource {
public:
    DatasetSource(GDALDataset& ds, GDALDataType read_type, StripSink* sink, std::string_view name)
        : ds(ds), type(read_type), sink(sink), name(name) {}

    std::expected<void, std::string> read(std::uint32_t row0, std::uint32_t rows,
                                          std::byte* dst) override {
        const int width = ds.GetRasterXSize();
        // GSpacing is 64-bit, which keeps the products below from overflowing an int. The strip
        // arrives band after band: 16 rows of 1000 two-byte samples make lines of 2000 bytes and
        // put the second band at byte 32000. The band spacing follows rows, so a shorter strip is
        // packed as well.
        const GSpacing s = GDALGetDataTypeSizeBytes(type);
        const CPLErr err = ds.RasterIO(GF_Read, 0, static_cast<int>(row0), width,
                                       static_cast<int>(rows), dst, width, static_cast<int>(rows),
                                       type, ds.GetRasterCount(), nullptr, s, s * width,
                                       s * width * rows, nullptr);
        if (err == CE_None) {
            // The sink gets the strip only after a successful read, and before the caller sees it.
            if (sink != nullptr) sink->take(row0, rows, dst);
            return {};
        }
        // GDAL may leave no message, in which case the text ends after the source name. The row
        // range is inclusive: row0 16 with 16 rows reads "rows 16 to 31".
        const std::string why = CPLGetLastErrorMsg();
        return std::unexpected("could not read rows " + std::to_string(row0) + " to " +
                               std::to_string(row0 + rows - 1) + " of " + std::string(name) +
                               (why.empty() ? "" : ": " + why));
    }

private:
    GDALDataset& ds;
    GDALDataType type;
    StripSink* sink;
    std::string_view name;  // how messages name the source
};

// The stored type of the source's bands, which must all agree. Signed bytes
// of GDAL releases before Int8 are Byte bands marked SIGNEDBYTE.
std::expected<GDALDataType, std::string> stored_type(GDALDataset& ds) {
    // Needs at least one band, which convert_dataset_into checks before calling.
    const GDALDataType first = ds.GetRasterBand(1)->GetRasterDataType();
    for (int b = 2; b <= ds.GetRasterCount(); ++b)
        if (ds.GetRasterBand(b)->GetRasterDataType() != first)
            return std::unexpected("band " + std::to_string(b) + " is " +
                                   type_name(ds.GetRasterBand(b)->GetRasterDataType()) +
                                   " but band 1 is " + type_name(first) +
                                   ": all bands must share one pixel type");
    // The result is the type the file records, not the one used for reading: a marked Byte band
    // gives GDT_Int8 here while its strips are still read as Byte.
    if (compat::byte_band_marked_signed(*ds.GetRasterBand(1))) return GDT_Int8;
    return first;
}

}  // namespace

std::expected<std::vector<std::byte>, std::string> convert_dataset(GDALDatasetH source,
                                                                   const char* path,
                                                                   const WriteOptions& options) {
    // The plain form has no sink and no overview levels, and reduces the Error to its message.
    return message_only(convert_dataset_into(source, path, options, nullptr, {}, "the source"));
}

std::expected<std::vector<std::byte>, Error> convert_dataset_into(
    GDALDatasetH source, const char* path, const WriteOptions& options, StripSink* sink,
    const std::vector<int>& overview_levels, std::string_view source_name) {
    if (source == nullptr) return fail(Cause::invalid_argument, "source dataset is null");
    GDALDataset& ds = *GDALDataset::FromHandle(source);
    if (ds.GetRasterCount() < 1) return fail(Cause::invalid_argument, "source has no raster band");
    auto type = stored_type(ds);
    if (!type) return fail(Cause::invalid_argument, std::move(type.error()));
    // Uses the stored type, so signed bytes are planned as Int8 even where the bands call
    // themselves Byte. All checks up to here run before the file at path is touched.
    auto geometry = plan_geometry(static_cast<std::uint64_t>(ds.GetRasterXSize()),
                                  static_cast<std::uint64_t>(ds.GetRasterYSize()),
                                  static_cast<std::uint64_t>(ds.GetRasterCount()), *type, options);
    if (!geometry) return fail(Cause::invalid_argument, std::move(geometry.error()));
    // Read in the bands' own type (signed bytes marked SIGNEDBYTE as Byte):
    // the bits arrive unconverted.
    DatasetSource strips(ds, ds.GetRasterBand(1)->GetRasterDataType(), sink, source_name);
    warn_unkept(ds, options);
    std::vector<TiffEntry> descriptive = gis_entries(ds, options);
    // Adds to descriptive in place, so it has to come before the list is moved into the writer.
    record_overview_levels(descriptive, geometry->width, geometry->height, overview_levels);
    return write_conforming_file(path, *geometry, strips, options, std::move(descriptive));
}

}  // namespace vorn
