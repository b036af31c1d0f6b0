// C entry points of the writer: vorn_pack and vorn_write.
#include "capi/frame.hpp"

#include "compat/gdal_compat.hpp"
#include "spec/pixel_types.hpp"
#include "write/overview_file.hpp"
#include "write/packs.hpp"

#include <vorn/vorn.hpp>

#include <cpl_string.h>

#include <algorithm>
#include <cstring>

namespace {

using vorn::capi::fail;

// The options as WriteOptions, or the message of the first that cannot be honoured.
std::expected<vorn::WriteOptions, std::string> write_options(const vorn_write_options* o) {
    vorn::WriteOptions w;
    // Null options are valid and mean the defaults of WriteOptions.
    if (o == nullptr) return w;
    // Zero passes this test and means that no size was given, so the default stays. The upper
    // bound is what lets the cast to 16 bits keep the value. Tiles set this way are square: 256
    // sets both width and height.
    if (o->tile_size < 0 || o->tile_size > 65535)
        return std::unexpected("tile size " + std::to_string(o->tile_size) + " is outside 1 to 65535");
    if (o->tile_size != 0) w.tile_width = w.tile_height = static_cast<std::uint16_t>(o->tile_size);
    if (o->threads < 0 || o->threads > 1024)
        return std::unexpected("thread count " + std::to_string(o->threads) + " is outside 0 to 1024");
    w.threads = o->threads;
    if (o->profile != nullptr) {
        const auto profile = vorn::profile_from_name(o->profile);
        if (!profile)
            return std::unexpected(std::string("profile '") + o->profile +
                                   "' is not fast, default or small");
        w.profile = *profile;
    }
    // The C field is negative, so a struct filled with zeros leaves checksums on.
    w.checksums = o->no_checksums == 0;
    if (o->overviews != nullptr) {
        auto levels = vorn::parse_overview_levels(o->overviews);
        if (!levels) return std::unexpected(levels.error());
        // This replaces the whole overview setting, so the resampling has to be assigned after it;
        // the other way round, the caller's choice would be lost.
        w.overviews = std::move(*levels);
    }
    if (o->overview_resampling != nullptr) w.overviews.resampling = o->overview_resampling;
    // Runs last, on the levels and the resampling together, and also when the caller set neither.
    if (auto checked = vorn::check_overview_options(w.overviews); !checked)
        return std::unexpected(checked.error());
    return w;
}

std::expected<vorn::RasterDescription, std::string> description_of(const vorn_description* d,
                                                                   std::uint16_t band_count) {
    vorn::RasterDescription out;
    if (d == nullptr) return out;
    if (d->crs != nullptr) out.crs = d->crs;
    if (d->geotransform != nullptr) {
        // Exactly six doubles are read from the caller's pointer, which carries no length of its
        // own.
        std::array<double, 6> gt{};
        std::copy_n(d->geotransform, gt.size(), gt.begin());
        out.geotransform = gt;
    }
    if (d->nodata != nullptr) {
        out.nodata = d->nodata;
        // No nodata value is expressed by a null pointer; an empty text is an error and not
        // another way to say none.
        if (out.nodata.empty()) return std::unexpected(std::string("nodata is empty"));
    }
    // The caller's array must hold band_count pointers. A null one becomes an empty text instead
    // of being skipped, so that later descriptions stay with their bands.
    if (d->band_descriptions != nullptr)
        for (std::uint16_t b = 0; b < band_count; ++b)
            out.band_descriptions.emplace_back(d->band_descriptions[b] != nullptr ? d->band_descriptions[b] : "");
    // The list ends at its first null entry, and a null list has no items.
    for (const char* const* item = d->metadata; item != nullptr && *item != nullptr; ++item) {
        // Only the first equals sign splits the item: "A=b=c" gives the key "A" and the value
        // "b=c".
        const char* eq = std::strchr(*item, '=');
        if (eq == nullptr) return std::unexpected(std::string("metadata item '") + *item + "' is not KEY=VALUE");
        out.metadata.emplace_back(std::string(*item, eq), std::string(eq + 1));
    }
    return out;
}

// A failed pack is VORN_ERR_WRITE whatever failed (the source, the
// destination, the codec, a cancel), as callers rely on; memory that could
// not be had is VORN_ERR_OUT_OF_MEMORY, as for every entry point.
int pack_failed(const vorn::Error& error) {
    // The cause picks the code, while the message is passed on unchanged in both cases.
    return fail(error.cause == vorn::Cause::out_of_memory ? VORN_ERR_OUT_OF_MEMORY : VORN_ERR_WRITE,
                error.message);
}

int hand_out(const std::vector<std::byte>& blob, void** out_blob, size_t* out_size) {
    void* copy = vorn::capi::copy_out(blob);
    // The outputs are written only once the copy exists. After any failure they still hold what
    // the caller put there, so the return code must be looked at first.
    if (copy == nullptr) return fail(VORN_ERR_OUT_OF_MEMORY, "allocation failed");
    *out_blob = copy;
    *out_size = blob.size();
    return VORN_OK;
}

}  // namespace

extern "C" {

int vorn_pack(const char* src, const char* dst, const vorn_write_options* options, void** out_blob,
              size_t* out_size) {
    return vorn::capi::call([&] {
        if (src == nullptr || dst == nullptr || out_blob == nullptr || out_size == nullptr)
            return fail(VORN_ERR_INVALID_ARGUMENT, "vorn_pack: null argument");
        // Options are converted before the source is touched, so a bad one is an argument error
        // and never a failed write.
        auto w = write_options(options);
        if (!w) return fail(VORN_ERR_INVALID_ARGUMENT, "vorn_pack: " + w.error());
        auto blob = vorn::try_pack_file(src, dst, *w);
        if (!blob) return pack_failed(blob.error());
        return hand_out(*blob, out_blob, out_size);
    });
}

int vorn_write(const char* dst, const vorn_raster* raster, const vorn_description* description,
               const vorn_write_options* options, void** out_blob, size_t* out_size) {
    return vorn::capi::call([&] {
        // The order matters: raster is tested before its data pointer is followed.
        if (dst == nullptr || raster == nullptr || raster->data == nullptr || out_blob == nullptr ||
            out_size == nullptr)
            return fail(VORN_ERR_INVALID_ARGUMENT, "vorn_write: null argument");
        auto w = write_options(options);
        if (!w) return fail(VORN_ERR_INVALID_ARGUMENT, "vorn_write: " + w.error());
        // The stored type is found from bits and sample format together; a pair without a match is
        // refused before a view is built.
        const vorn::PixelType* type = vorn::find_pixel_type(raster->bits_per_sample, raster->sample_format);
        if (type == nullptr)
            return fail(VORN_ERR_INVALID_ARGUMENT,
                        "vorn_write: no stored type has " + std::to_string(raster->bits_per_sample) +
                            " bits per sample and sample format " + std::to_string(raster->sample_format));
        auto d = description_of(description, raster->band_count);
        if (!d) return fail(VORN_ERR_INVALID_ARGUMENT, "vorn_write: " + d.error());
        vorn::RasterView view;
        // The view takes the caller's pointer without copying the samples, so they must stay in
        // place until the call returns. The strides are handed on as given.
        view.data = raster->data;
        view.width = raster->width;
        view.height = raster->height;
        view.band_count = raster->band_count;
        view.dtype = vorn::compat::data_type_from_value(type->gdal_type);
        view.pixel_stride = raster->pixel_stride;
        view.line_stride = raster->line_stride;
        view.band_stride = raster->band_stride;
        // Whatever this finds is still VORN_ERR_INVALID_ARGUMENT. From try_write_file on, a
        // failure is reported through pack_failed, so moving this check would change the code
        // callers see.
        if (auto problem = vorn::write_problem(view, *d, *w))
            return fail(VORN_ERR_INVALID_ARGUMENT, "vorn_write: " + *problem);
        auto blob = vorn::try_write_file(dst, view, *d, *w);
        if (!blob) return pack_failed(blob.error());
        return hand_out(*blob, out_blob, out_size);
    });
}

}
