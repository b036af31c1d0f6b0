// C entry point of the layout compiler.
#include "capi/frame.hpp"

#include <vorn/vorn.hpp>

#include <cstring>

extern "C" {

int vorn_compile_layout(const char* pattern, int64_t n, int64_t b, int64_t y, int64_t x,
                        vorn_layout* out) {
    return vorn::capi::call([&] {
        if (pattern == nullptr || out == nullptr)
            return vorn::capi::fail(VORN_ERR_INVALID_ARGUMENT,
                                    "vorn_compile_layout: null argument");
        // Compiled before out is touched, so a rejected pattern leaves the caller's struct as it
        // was.
        auto plan = vorn::compile_layout(pattern, n, b, y, x);
        if (!plan) return vorn::capi::fail(VORN_ERR_INVALID_ARGUMENT, plan.error());
        // Shape entries past ndim stay 0: a plan with three dimensions fills shape[0] to shape[2]
        // and sets ndim to 3. The four strides are copied whatever ndim is.
        std::memset(out, 0, sizeof *out);
        for (std::size_t i = 0; i < plan->shape.size(); ++i) out->shape[i] = plan->shape[i];
        out->ndim = static_cast<int32_t>(plan->shape.size());
        for (std::size_t i = 0; i < 4; ++i) out->strides[i] = plan->strides[i];
        out->natural_order = plan->natural_order ? 1 : 0;
        return VORN_OK;
    });
}

}
