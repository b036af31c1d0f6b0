// C entry point of the indexer.
#include "capi/frame.hpp"
#include "spec/indexer.hpp"

#include <vorn.h>

extern "C" {

int vorn_index_file(const char* path, void** out_blob, size_t* out_size) {
    return vorn::capi::call([&] {
        if (path == nullptr || out_blob == nullptr || out_size == nullptr)
            return vorn::capi::fail(VORN_ERR_INVALID_ARGUMENT, "vorn_index_file: null argument");
        auto blob = vorn::index_file(path);
        // Every refusal of the indexer is VORN_ERR_INDEX, whatever its cause:
        // an allocation it names ("allocation failed for the output blob")
        // and a file it cannot open included.
        if (!blob) return vorn::capi::fail(VORN_ERR_INDEX, blob.error().message);
        void* copy = vorn::capi::copy_out(*blob);
        if (copy == nullptr) return vorn::capi::fail(VORN_ERR_OUT_OF_MEMORY, "allocation failed");
        *out_blob = copy;
        *out_size = blob->size();
        return VORN_OK;
    });
}

}
