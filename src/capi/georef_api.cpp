// C entry point over read_gis_metadata: one JSON object for the whole file.
#include "capi/frame.hpp"
#include "capi/json_writer.hpp"

#include <vorn/vorn.hpp>

#include <cstring>
#include <span>

namespace {

using vorn::capi::JsonWriter;

// Pairs are written in list order and a repeated key is written again, as the writer does not look
// for duplicates. An empty list gives {}.
void write_list(JsonWriter& j, const vorn::MetadataList& items) {
    j.begin_object();
    for (const auto& [k, v] : items) j.key(k).value(v);
    j.end_object();
}

// Writes one array whose positions follow g.bands. The callback must write exactly one value per
// call, null included, or later entries no longer line up with their bands. A file without bands
// gives [].
template <class Field>
void per_band(JsonWriter& j, const char* name, const vorn::GisMetadata& g, Field field) {
    j.key(name).begin_array();
    for (const auto& b : g.bands) field(b);
    j.end_array();
}

// Every key is written for every file, so a reader can rely on it being there; absent data shows
// as null or as an empty string, array or object.
std::string to_json(const vorn::GisMetadata& g) {
    JsonWriter j;
    j.begin_object();
    j.key("crs_wkt").text_or_null(g.crs_wkt);
    j.key("geotransform");
    if (g.geotransform) {
        j.begin_array();
        for (const double v : *g.geotransform) j.value(v);
        j.end_array();
    } else {
        j.null();
    }
    j.key("area_or_point").text_or_null(g.area_or_point);

    // With no nodata on any band the whole entry is null rather than an array of nulls. If only
    // the second of two bands has 0, the array is [null,0.0].
    bool any_nodata = false;
    for (const auto& b : g.bands) any_nodata = any_nodata || b.nodata.has_value();
    if (any_nodata) {
        per_band(j, "nodata", g, [&](const vorn::BandMetadata& b) {
            // The 64-bit integer forms come first because a double cannot hold every integer above
            // 2^53: 9007199254740993 would turn into 9007199254740992. They are also written
            // without a decimal point, unlike the double.
            if (b.nodata_int64) j.value(*b.nodata_int64);
            else if (b.nodata_uint64) j.value(*b.nodata_uint64);
            else j.number_or_null(b.nodata);
        });
    } else {
        j.key("nodata").null();
    }
    per_band(j, "color_interpretation", g, [&](const vorn::BandMetadata& b) {
        j.value(GDALGetColorInterpretationName(b.color_interpretation));
    });
    per_band(j, "color_table", g, [&](const vorn::BandMetadata& b) {
        // A band without a table still has to fill its slot, so it writes null; the return keeps
        // an empty array from following it.
        if (b.color_table.empty()) {
            j.null();
            return;
        }
        j.begin_array();
        for (const auto& e : b.color_table)
            j.begin_array().value(e.c1).value(e.c2).value(e.c3).value(e.c4).end_array();
        j.end_array();
    });
    per_band(j, "descriptions", g, [&](const vorn::BandMetadata& b) { j.value(b.description); });
    per_band(j, "scale", g, [&](const vorn::BandMetadata& b) { j.number_or_null(b.scale); });
    per_band(j, "offset", g, [&](const vorn::BandMetadata& b) { j.number_or_null(b.offset); });
    per_band(j, "units", g, [&](const vorn::BandMetadata& b) { j.value(b.unit); });
    j.key("metadata");
    write_list(j, g.metadata);
    per_band(j, "band_metadata", g, [&](const vorn::BandMetadata& b) { write_list(j, b.metadata); });
    per_band(j, "band_image_structure", g,
             [&](const vorn::BandMetadata& b) { write_list(j, b.image_structure); });
    j.key("gcps").begin_array();
    for (const auto& p : g.gcps) {
        j.begin_object();
        j.key("id").value(p.id).key("info").value(p.info);
        j.key("pixel").value(p.pixel).key("line").value(p.line);
        j.key("x").value(p.x).key("y").value(p.y).key("z").value(p.z);
        j.end_object();
    }
    j.end_array();
    j.key("gcp_crs_wkt").text_or_null(g.gcp_crs_wkt);
    j.key("rpc");
    // Unlike the metadata lists, which become {} when empty, empty RPC data is written as null.
    if (g.rpc.empty()) j.null();
    else write_list(j, g.rpc);
    j.key("warnings").begin_array();
    for (const auto& w : g.warnings) j.value(w);
    j.end_array();
    j.end_object();
    return j.str();
}

}  // namespace

extern "C" {

int vorn_georeference(const char* path, char** json_out) {
    return vorn::capi::call([&] {
        if (path == nullptr || json_out == nullptr)
            return vorn::capi::fail(VORN_ERR_INVALID_ARGUMENT, "vorn_georeference: null argument");
        auto gis = vorn::read_gis_metadata(path);
        if (!gis) return vorn::capi::fail(VORN_ERR_READ, gis.error());
        const std::string text = to_json(*gis);
        // The extra byte takes in the terminating zero that c_str() guarantees, so the caller can
        // use the copy as a C string. The text itself is local and is gone after the return.
        auto* copy = static_cast<char*>(vorn::capi::copy_out(
            std::as_bytes(std::span<const char>(text.c_str(), text.size() + 1))));
        if (copy == nullptr) return vorn::capi::fail(VORN_ERR_OUT_OF_MEMORY, "allocation failed");
        *json_out = copy;
        return VORN_OK;
    });
}

}
