// What GIS programs ask a dataset: georeferencing, ground control points and
// metadata, from the file's directory (read once, on the first getter that
// needs it) with what GDAL keeps beside the file over them.
#include "gdal/gis.hpp"

#include <vorn/driver.hpp>

#include <algorithm>
#include <new>

namespace vorn {

namespace {

std::optional<OGRSpatialReference> as_handed_out(std::optional<OGRSpatialReference> srs) {
    // Puts longitude or easting first whatever order the authority defines; EPSG:4326, for one,
    // defines latitude first. An absent reference stays absent.
    if (srs) srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);  // as GTiff hands it out
    return srs;
}

CPLStringList list_of(const MetadataList& items) {
    CPLStringList out;
    // AddNameValue appends without looking for the name, so order and repeated names are kept; a
    // later lookup by name finds the first.
    for (const auto& [k, v] : items) out.AddNameValue(k.c_str(), v.c_str());
    return out;
}

}  // namespace

// Takes over what was read and derives GDAL's forms from it. The values move into the heap-held
// state before anything points into them, so those pointers survive handing the unique_ptr on.
std::unique_ptr<GisState> make_gis_state(geo::GisRead read, int band_count) {
    auto s = std::make_unique<GisState>();
    s->values = std::move(read.values);
    const GisMetadata& v = s->values;
    s->crs = as_handed_out(std::move(read.crs));
    s->gcp_crs = as_handed_out(std::move(read.gcp_crs));
    for (const auto& g : v.gcps) {
        GDAL_GCP gcp{};
        // Borrowed from values.gcps, not duplicated: the strings must not be freed through the
        // GCP, and values.gcps must not change while this state lives.
        gcp.pszId = const_cast<char*>(g.id.c_str());
        gcp.pszInfo = const_cast<char*>(g.info.c_str());
        gcp.dfGCPPixel = g.pixel;
        gcp.dfGCPLine = g.line;
        gcp.dfGCPX = g.x;
        gcp.dfGCPY = g.y;
        gcp.dfGCPZ = g.z;
        s->gcps.push_back(gcp);
    }
    s->metadata = list_of(v.metadata);
    s->rpc = list_of(v.rpc);
    s->recorded_overviews = std::move(read.recorded_overviews);
    // The image decides the count. With 4 bands and a directory describing 3, band 4 stays empty;
    // with a directory describing 5, the fifth gets no entry.
    s->bands.resize(static_cast<std::size_t>(band_count));
    for (std::size_t i = 0; i < s->bands.size() && i < v.bands.size(); ++i) {
        BandGis& b = s->bands[i];
        b.values = v.bands[i];
        b.metadata = list_of(b.values.metadata);
        if (!b.values.color_table.empty()) {
            b.color_table = std::make_unique<GDALColorTable>();
            int index = 0;
            // An entry's position is the pixel value it colours, starting at 0.
            for (const auto& e : b.values.color_table) {
                const GDALColorEntry entry{e.c1, e.c2, e.c3, e.c4};
                b.color_table->SetColorEntry(index++, &entry);
            }
        }
    }
    return s;
}

const GisState& Image::gis() const {
    // nBands is taken when the first getter runs, so the bands must be set by then: the state is
    // not rebuilt if the count changes later.
    std::call_once(gis_loaded_, [this] {
        try {
            if (path_.empty()) {  // a dataset of no file
                gis_ = make_gis_state({}, nBands);
                return;
            }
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
            // Caught inside the lambda, so later calls get this bandless state instead of another
            // read. Should this allocation throw too, the exception leaves call_once with the flag
            // unset and the next call starts over.
            gis_ = std::make_unique<GisState>();
        }
    });
    return *gis_;
}

const BandGis& Image::band_gis(int number) const {
    static const BandGis none;
    const auto& bands = gis().bands;
    // With 4 bands, numbers 1 to 4 map to bands[0] to bands[3]; 0 and 5 get the static empty one,
    // whose address stays valid.
    return number >= 1 && static_cast<std::size_t>(number) <= bands.size() ? bands[number - 1]
                                                                            : none;
}

CPLErr Image::GetGeoTransform(compat::GeoTransformOut gt) VORN_GEOTRANSFORM_CONST {
    const auto& stored = gis().values.geotransform;
    if (!stored) {  // one set beside the file, else GDAL's default and its failure
        // What is kept beside the file must be loaded before the base class can answer from it.
        load_pam();
        return GDALPamDataset::GetGeoTransform(gt);
    }
    std::copy(stored->begin(), stored->end(), compat::coefficients(gt));
    return CE_None;
}

const OGRSpatialReference* Image::GetSpatialRef() const {
    const auto& crs = gis().crs;
    // Points into gis_, which is not replaced once built, so the pointer holds for the dataset's
    // life.
    if (crs) return &*crs;
    load_pam();
    return GDALPamDataset::GetSpatialRef();
}

int Image::GetGCPCount() { return static_cast<int>(gis().gcps.size()); }

const OGRSpatialReference* Image::GetGCPSpatialRef() const {
    const auto& crs = gis().gcp_crs;
    return crs ? &*crs : nullptr;
}

const GDAL_GCP* Image::GetGCPs() {
    const auto& gcps = gis().gcps;
    return gcps.empty() ? nullptr : gcps.data();
}

char** handed_out(const CPLStringList& list) {
    // GDAL's getters return char**; callers must not change the list.
    return const_cast<char**>(list.List());
}

bool is_default_domain(const char* domain) { return domain == nullptr || domain[0] == '\0'; }

char** with_domains(char** list, std::initializer_list<const char*> domains) {
    for (const char* d : domains)
        if (CSLFindString(list, d) < 0) list = CSLAddString(list, d);
    return list;
}

char** Image::GetMetadataDomainList() {
    load_pam();
    // This list belongs to the caller, unlike those GetMetadata hands out from members. RPC is
    // added only when the file has such items.
    char** list = with_domains(GDALPamDataset::GetMetadataDomainList(), {"", "IMAGE_STRUCTURE"});
    return gis().rpc.empty() ? list : with_domains(list, {"RPC"});
}

char** Image::GetMetadata(const char* domain) {
    load_pam();
    // A non-empty shown_metadata_ already includes the file's own items, so it replaces them here
    // instead of being merged again.
    if (is_default_domain(domain)) return shown(gis().metadata, shown_metadata_);
    if (EQUAL(domain, "RPC")) return handed_out(gis().rpc);
    if (EQUAL(domain, "IMAGE_STRUCTURE")) return handed_out(image_structure_);
    return GDALPamDataset::GetMetadata(domain);
}

const char* Image::GetMetadataItem(const char* name, const char* domain) {
    // Goes through GetMetadata so that an item matches its list, overlay included. A null name
    // gives null.
    if (is_default_domain(domain) || EQUAL(domain, "RPC") || EQUAL(domain, "IMAGE_STRUCTURE"))
        return name != nullptr ? CSLFetchNameValue(GetMetadata(domain), name) : nullptr;
    load_pam();
    return GDALPamDataset::GetMetadataItem(name, domain);
}

}  // namespace vorn
