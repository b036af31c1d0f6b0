// C entry point over build_geokeys: three separately allocated payloads.
#include "capi/frame.hpp"

#include <vorn/vorn.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// copy_out allocates with malloc, so the owner must release with free; unique_ptr's default delete
// would not match.
struct Freer {
    void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<void, Freer>;

// An empty payload is handed out as null; false when malloc fails.
bool copy_payload(const std::vector<std::byte>& bytes, Buffer& out) {
    // Returns before copy_out, which would give a one-byte block for no data. The caller then sees
    // a null pointer with length 0.
    if (bytes.empty()) return true;
    out.reset(vorn::capi::copy_out(bytes));
    return out != nullptr;
}

}  // namespace

extern "C" {

int vorn_geokeys(const char* crs, int pixel_is_point, void** keys, size_t* keys_len,
                 void** doubles, size_t* doubles_len, void** ascii, size_t* ascii_len) {
    return vorn::capi::call([&] {
        if (crs == nullptr || keys == nullptr || keys_len == nullptr || doubles == nullptr ||
            doubles_len == nullptr || ascii == nullptr || ascii_len == nullptr)
            return vorn::capi::fail(VORN_ERR_INVALID_ARGUMENT, "vorn_geokeys: null argument");

        auto built = vorn::build_geokeys({crs, std::strlen(crs)}, pixel_is_point != 0);
        if (!built) return vorn::capi::fail(VORN_ERR_INVALID_ARGUMENT, built.error());

        // The three copies are finished before any output is written. If the second malloc fails,
        // k frees the first copy on return and the caller's variables keep their old values. Once
        // release() has run, the caller owns the blocks.
        Buffer k, d, a;
        if (!copy_payload(built->key_directory, k) || !copy_payload(built->double_params, d) ||
            !copy_payload(built->ascii_params, a))
            return vorn::capi::fail(VORN_ERR_OUT_OF_MEMORY, "allocation failed");

        *keys_len = built->key_directory.size();
        *doubles_len = built->double_params.size();
        *ascii_len = built->ascii_params.size();
        *keys = k.release();
        *doubles = d.release();
        *ascii = a.release();
        return VORN_OK;
    });
}

}
