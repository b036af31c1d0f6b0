/*
 * Turns the descriptive metadata of a GDAL dataset into TIFF tags by letting the GTiff driver
 * encode it. probe_gis_tags silences GDAL and turns standard exceptions into errors; inside it,
 * probe copies the metadata to a one-pixel MEM dataset, has GTiff write that to /vsimem/ and picks
 * the tags listed here from the resulting bytes. The source's pixels are not read. The written
 * dataset must be closed before its bytes are fetched, and the in-memory files are unlinked on
 * every way out.
 */
#include "geo/gis_probe.hpp"

#include "compat/gdal_compat.hpp"
#include "geo/gdal_handles.hpp"
#include "geo/probe_file.hpp"
#include "platform/gdal_errors.hpp"
#include "tiff/format.hpp"

#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>

#include <exception>
#include <span>

namespace vorn::geo {

namespace {

// Tags that describe the image rather than lay out its samples: the indexer
// ignores all of them.
constexpr std::uint16_t DESCRIPTIVE_TAGS[] = {
    tiff::tag::PHOTOMETRIC,       tiff::tag::DOCUMENT_NAME,     tiff::tag::IMAGE_DESCRIPTION,
    tiff::tag::MIN_SAMPLE_VALUE,  tiff::tag::MAX_SAMPLE_VALUE,  tiff::tag::X_RESOLUTION,
    tiff::tag::Y_RESOLUTION,      tiff::tag::RESOLUTION_UNIT,   tiff::tag::SOFTWARE,
    tiff::tag::DATE_TIME,         tiff::tag::ARTIST,            tiff::tag::HOST_COMPUTER,
    tiff::tag::COLOR_MAP,         tiff::tag::EXTRA_SAMPLES,     tiff::tag::XMP,
    tiff::tag::COPYRIGHT,         tiff::tag::MODEL_PIXEL_SCALE, tiff::tag::MODEL_TIEPOINT,
    tiff::tag::MODEL_TRANSFORMATION, tiff::tag::ICC_PROFILE,    tiff::tag::GEO_KEY_DIRECTORY,
    tiff::tag::GEO_DOUBLE_PARAMS, tiff::tag::GEO_ASCII_PARAMS,  tiff::tag::GDAL_METADATA,
    tiff::tag::GDAL_NODATA,       tiff::tag::RPC_COEFFICIENTS,
};

// Domains that describe the source's own storage or its companions, not the
// raster: GTiff would read some of them as layout requests.
bool copied_domain(const char* domain) {
    // EQUAL ignores case, so "image_structure" is held back too.
    return !EQUAL(domain, "IMAGE_STRUCTURE") && !EQUAL(domain, "SUBDATASETS") &&
           !EQUAL(domain, "DERIVED_SUBDATASETS");
}

void copy_metadata(GDALMajorObject& from, GDALMajorObject& to) {
    // The domain list is allocated for the caller; CPLStringList takes it over and frees it.
    const CPLStringList domains(from.GetMetadataDomainList());
    for (int i = 0; i < domains.size(); ++i)
        if (copied_domain(domains[i])) to.SetMetadata(from.GetMetadata(domains[i]), domains[i]);
}

void copy_nodata(GDALRasterBand& from, GDALRasterBand& to) {
    // The flag decides rather than the value, since 0 is a valid nodata. The 64-bit types go
    // through their own calls because a double would round values beyond 2^53.
    int has = FALSE;
    const GDALDataType type = from.GetRasterDataType();
    if (type == GDT_Int64) {
        const auto v = from.GetNoDataValueAsInt64(&has);
        if (has) to.SetNoDataValueAsInt64(v);
    } else if (type == GDT_UInt64) {
        const auto v = from.GetNoDataValueAsUInt64(&has);
        if (has) to.SetNoDataValueAsUInt64(v);
    } else {
        const double v = from.GetNoDataValue(&has);
        if (has) to.SetNoDataValue(v);
    }
}

void copy_band(GDALRasterBand& from, GDALRasterBand& to) {
    copy_nodata(from, to);
    to.SetColorInterpretation(from.GetColorInterpretation());
    if (GDALColorTable* table = from.GetColorTable()) to.SetColorTable(table);
    to.SetDescription(from.GetDescription());
    // Offset, scale and unit are set only where the source has them, so that a getter's default is
    // not stored as if it had been given. Each getter rewrites has before it is tested, which lets
    // both share it.
    int has = FALSE;
    if (const double offset = from.GetOffset(&has); has) to.SetOffset(offset);
    if (const double scale = from.GetScale(&has); has) to.SetScale(scale);
    if (const char* unit = from.GetUnitType(); unit != nullptr && *unit != '\0')
        to.SetUnitType(unit);
    if (char** names = from.GetCategoryNames()) to.SetCategoryNames(names);
    copy_metadata(from, to);
}

// A one-pixel in-memory dataset with everything the source shows besides
// its pixels and its storage.
DatasetPtr stand_in(GDALDataset& source) {
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    if (mem == nullptr) return nullptr;
    // Band 1 supplies the type for the whole copy; probe has already refused a source without
    // bands, so it exists.
    const int bands = source.GetRasterCount();
    DatasetPtr copy(mem->Create("", 1, 1, bands, source.GetRasterBand(1)->GetRasterDataType(),
                                nullptr));
    if (!copy) return nullptr;
    compat::GeoTransform gt{};
    // Without a transform gt is not passed on, or the copy would carry one made of zeros.
    if (compat::get_geotransform(source, gt) == CE_None) compat::set_geotransform(*copy, gt);
    if (const OGRSpatialReference* srs = source.GetSpatialRef()) copy->SetSpatialRef(srs);
    if (source.GetGCPCount() > 0)
        copy->SetGCPs(source.GetGCPCount(), source.GetGCPs(), source.GetGCPSpatialRef());
    copy_metadata(source, *copy);
    for (int b = 1; b <= bands; ++b) copy_band(*source.GetRasterBand(b), *copy->GetRasterBand(b));
    return copy;
}

std::expected<GisProbe, std::string> probe(GDALDataset& source) {
    GDALAllRegister();
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (gtiff == nullptr) return std::unexpected("GTiff driver unavailable");
    if (source.GetRasterCount() < 1) return std::unexpected("source has no raster band");

    // Clears any earlier error, so that the message quoted when CreateCopy fails does not stem
    // from an unrelated call.
    CPLErrorReset();
    DatasetPtr copy = stand_in(source);
    if (!copy) return std::unexpected("could not copy the source's metadata");

    // The removers hold references to these strings, so each string must be declared before its
    // remover and outlive it.
    const std::string name = next_probe_name();
    const MemFileRemover remover(name);  // also covers a half-made probe
    const std::string aux = name + ".aux.xml";
    const MemFileRemover aux_remover(aux);
    {
        // Fixes the probe to a classic little-endian TIFF, whatever the machine's byte order.
        // CSLSetNameValue may reallocate the list, hence the release and the reset with what it
        // returns.
        OptionsPtr options(CSLSetNameValue(nullptr, "BIGTIFF", "NO"));
        options.reset(CSLSetNameValue(options.release(), "ENDIANNESS", "LITTLE"));
        // FALSE asks for a copy that need not be exact: GTiff may go on without what it cannot
        // store instead of failing.
        DatasetPtr written(
            gtiff->CreateCopy(name.c_str(), copy.get(), FALSE, options.get(), nullptr, nullptr));
        if (!written) {
            const std::string why = CPLGetLastErrorMsg();
            return std::unexpected("GTiff could not store the metadata" +
                                   (why.empty() ? std::string() : ": " + why));
        }
    }  // closing writes the probe out

    vsi_l_offset length = 0;
    // FALSE leaves the buffer with the in-memory file, so bytes is valid only until remover
    // unlinks it on return.
    const GByte* bytes = VSIGetMemFileBuffer(name.c_str(), &length, FALSE);
    if (bytes == nullptr) return std::unexpected("the metadata probe produced no bytes");
    auto tags = read_probe_tags(
        std::span(reinterpret_cast<const std::byte*>(bytes), static_cast<std::size_t>(length)),
        DESCRIPTIVE_TAGS);
    if (!tags) return std::unexpected(tags.error());
    VSIStatBufL stat;
    // The second field is true when GTiff also wrote an .aux.xml file, where it puts metadata it
    // does not store in tags. The check runs before aux_remover deletes that file.
    return GisProbe{std::move(*tags), VSIStatL(aux.c_str(), &stat) == 0};
}

}  // namespace

std::expected<GisProbe, std::string> probe_gis_tags(GDALDataset& source) {
    // Messages raised along the way do not reach the caller's handler; a failure is told through
    // the returned text alone.
    const GdalErrorGuard<KeepNothing> quiet;
    try {
        return probe(source);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("could not copy the source's metadata: ") + e.what());
    }
}

}  // namespace vorn::geo
