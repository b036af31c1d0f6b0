/*
 * Turns what was read from the directory into GDAL objects that getters can hand out by pointer.
 * The raw values move into the heap-allocated state first, and everything else is built from them
 * there, so pointers into them stay valid.
 */
#include "gdal/gis_state.hpp"

namespace vorn {

namespace {

std::optional<OGRSpatialReference> as_handed_out(std::optional<OGRSpatialReference> srs) {
    // Puts longitude before latitude even for EPSG:4326, whose own axis order is the reverse.
    if (srs) srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);  // as GTiff hands it out
    return srs;
}

CPLStringList list_of(const MetadataList& items) {
    CPLStringList out;
    // Appends without looking for the key, so a repeated name keeps both entries.
    for (const auto& [k, v] : items) out.AddNameValue(k.c_str(), v.c_str());
    return out;
}

}  // namespace

std::unique_ptr<GisState> make_gis_state(geo::GisRead read, int band_count) {
    auto s = std::make_unique<GisState>();
    s->values = std::move(read.values);
    const GisMetadata& v = s->values;
    s->crs = as_handed_out(std::move(read.crs));
    s->gcp_crs = as_handed_out(std::move(read.gcp_crs));
    for (const auto& g : v.gcps) {
        GDAL_GCP gcp{};
        // Borrowed, not copied: changing or reallocating values.gcps later would leave these
        // pointers dangling.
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
    s->bands.resize(static_cast<std::size_t>(band_count));
    // With band_count 3 and one described band, bands 2 and 3 keep empty metadata and a null
    // color_table.
    for (std::size_t i = 0; i < s->bands.size() && i < v.bands.size(); ++i) {
        BandGis& b = s->bands[i];
        b.values = v.bands[i];
        b.metadata = list_of(b.values.metadata);
        if (!b.values.color_table.empty()) {
            b.color_table = std::make_unique<GDALColorTable>();
            int index = 0;
            for (const auto& e : b.values.color_table) {
                const GDALColorEntry entry{e.c1, e.c2, e.c3, e.c4};
                b.color_table->SetColorEntry(index++, &entry);
            }
        }
    }
    return s;
}

}  // namespace vorn
