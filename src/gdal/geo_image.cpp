/*
 * Answers GDAL's questions about georeferencing and metadata, preferring what the file's own
 * directory holds. The georeferencing getters go through gis(), which reads the directory on first
 * use and keeps the result. Where the file has no geotransform or spatial reference, and for
 * metadata domains not handled here, load_pam runs first and the base class answers. Ground
 * control points come from the directory alone.
 */
#include "gdal/geo_image.hpp"

#include <algorithm>
#include <new>

namespace vorn {

GeoImage::GeoImage(std::string path, bool signed_bytes)
    : path_(std::move(path)), signed_bytes_(signed_bytes) {
    image_structure_.SetNameValue("INTERLEAVE", "BAND");
}

// The body runs before the members and the base class are destroyed, so save_pam can still use
// them.
GeoImage::~GeoImage() { save_pam(); }

const GisState& GeoImage::gis() const {
    // Concurrent first callers wait here for a single read. A failed read also returns normally,
    // so it is not tried again and its warning appears once.
    std::call_once(loaded_, [this] {
        try {
            auto read = geo::read_gis(path_.c_str());
            if (!read) {
                // Pixels stay readable: the failure is reported, not fatal.
                CPLError(CE_Warning, CPLE_AppDefined,
                         "VORN: no georeferencing or metadata for %s: %s", path_.c_str(),
                         read.error().message.c_str());
                gis_ = make_gis_state({}, nBands);
                return;
            }
            for (const auto& w : read->values.warnings)
                CPLError(CE_Warning, CPLE_AppDefined, "VORN: %s: %s", path_.c_str(), w.c_str());
            gis_ = make_gis_state(std::move(*read), nBands);
        } catch (const std::bad_alloc&) {
            CPLError(CE_Failure, CPLE_OutOfMemory,
                     "VORN: out of memory reading the metadata of %s", path_.c_str());
            // This state has no bands at all, so band_gis falls back to its empty one for every
            // number.
            gis_ = std::make_unique<GisState>();
        }
    });
    return *gis_;
}

const BandGis& GeoImage::band_gis(int number) const {
    static const BandGis none;
    const auto& bands = gis().bands;
    // Bands count from 1: band 1 is bands[0], while 0 or a number past the end gets the static
    // empty one.
    return number >= 1 && static_cast<std::size_t>(number) <= bands.size() ? bands[number - 1]
                                                                            : none;
}

CPLErr GeoImage::GetGeoTransform(compat::GeoTransformOut gt) VORN_GEOTRANSFORM_CONST {
    const auto& stored = gis().values.geotransform;
    if (!stored) {  // one set beside the file, else GDAL's default and its failure
        load_pam();
        return Image::GetGeoTransform(gt);
    }
    std::copy(stored->begin(), stored->end(), compat::coefficients(gt));
    return CE_None;
}

const OGRSpatialReference* GeoImage::GetSpatialRef() const {
    const auto& crs = gis().crs;
    if (crs) return &*crs;
    load_pam();
    return Image::GetSpatialRef();
}

int GeoImage::GetGCPCount() { return static_cast<int>(gis().gcps.size()); }

const OGRSpatialReference* GeoImage::GetGCPSpatialRef() const {
    const auto& crs = gis().gcp_crs;
    return crs ? &*crs : nullptr;
}

const GDAL_GCP* GeoImage::GetGCPs() {
    const auto& gcps = gis().gcps;
    return gcps.empty() ? nullptr : gcps.data();
}

char** handed_out(const CPLStringList& list) {
    // GDAL's getters return char**; callers must not change the list.
    return const_cast<char**>(list.List());
}

bool is_default_domain(const char* domain) { return domain == nullptr || domain[0] == '\0'; }

char** with_domains(char** list, std::initializer_list<const char*> domains) {
    // CSLAddString may move the list, so its result must replace the pointer. The search ignores
    // case.
    for (const char* d : domains)
        if (CSLFindString(list, d) < 0) list = CSLAddString(list, d);
    return list;
}

char** GeoImage::GetMetadataDomainList() {
    load_pam();
    char** list = with_domains(Image::GetMetadataDomainList(), {"", "IMAGE_STRUCTURE"});
    return gis().rpc.empty() ? list : with_domains(list, {"RPC"});
}

char** GeoImage::GetMetadata(const char* domain) {
    load_pam();
    if (is_default_domain(domain)) return shown(gis().metadata, shown_metadata_);
    if (EQUAL(domain, "RPC")) return handed_out(gis().rpc);
    if (EQUAL(domain, "IMAGE_STRUCTURE")) return handed_out(image_structure_);
    return Image::GetMetadata(domain);
}

const char* GeoImage::GetMetadataItem(const char* name, const char* domain) {
    // These domains are looked up in the list GetMetadata returns, so an item and its list agree.
    if (is_default_domain(domain) || EQUAL(domain, "RPC") || EQUAL(domain, "IMAGE_STRUCTURE"))
        return name != nullptr ? CSLFetchNameValue(GetMetadata(domain), name) : nullptr;
    load_pam();
    return Image::GetMetadataItem(name, domain);
}

}  // namespace vorn
