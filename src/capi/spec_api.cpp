// C entry points over spec blobs.
#include "capi/frame.hpp"
#include "capi/spec_handle.hpp"

#include <cstring>
#include <memory>

extern "C" {

int vorn_spec_parse(const void* blob, size_t size, vorn_spec** out) {
    return vorn::capi::call([&] {
        if (blob == nullptr || size == 0 || out == nullptr)
            return vorn::capi::fail(VORN_ERR_INVALID_ARGUMENT,
                                    "vorn_spec_parse: null or empty argument");
        // The handle is created only from a blob that parsed, so a failure leaves *out unchanged.
        // If new throws, call() turns it into VORN_ERR_OUT_OF_MEMORY.
        auto parsed = vorn::parse_blob({static_cast<const std::byte*>(blob), size});
        if (!parsed) return vorn::capi::fail(VORN_ERR_SPEC, vorn::describe(parsed.error()));
        *out = new vorn_spec{std::move(*parsed)};
        return VORN_OK;
    });
}

// Pairs with the new in vorn_spec_parse, so a handle must come here and not go to vorn_free. Null
// is accepted, as delete ignores it.
void vorn_spec_destroy(vorn_spec* spec) { delete spec; }

int vorn_spec_header(const vorn_spec* spec, vorn_header* out) {
    return vorn::capi::call([&] {
        if (spec == nullptr || out == nullptr)
            return vorn::capi::fail(VORN_ERR_INVALID_ARGUMENT, "vorn_spec_header: null argument");
        const vorn::Header& h = spec->header;
        // Clears the struct first, so padding and any field not assigned below hold zero bytes
        // instead of what the caller's memory held.
        std::memset(out, 0, sizeof *out);
        out->width = h.width;
        out->height = h.height;
        out->tile_width = h.tile_width;
        out->tile_height = h.tile_height;
        out->band_count = h.band_count;
        out->bits_per_sample = h.bits_per_sample;
        out->sample_format = h.sample_format;
        out->tiles_across = h.tiles_across;
        out->tiles_down = h.tiles_down;
        out->first_tile_offset = h.first_tile_offset;
        return VORN_OK;
    });
}

}
