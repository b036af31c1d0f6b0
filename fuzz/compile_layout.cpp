// compile_layout on arbitrary extents and patterns: the first 32 bytes are
// the extents n, b, y, x (little-endian int64), the rest the pattern. A
// compiled layout must be dense and agree with the C entry point; a failure
// must be one of the compiler's messages.
#include "harness/harness.hpp"

#include <vorn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>

namespace {

using vorn::fuzz::Bytes;
using vorn::fuzz::require;

Bytes encode(std::array<std::int64_t, 4> extents, std::string_view pattern) {
    Bytes out(32 + pattern.size());
    std::memcpy(out.data(), extents.data(), 32);
    std::memcpy(out.data() + 32, pattern.data(), pattern.size());
    return out;
}

vorn::fuzz::Seeds seeds() {
    return {
        {"byx", encode({1, 3, 256, 512}, "b y x")},
        {"yxb", encode({1, 3, 256, 512}, "y x b")},
        {"grouped", encode({1, 3, 256, 512}, "(b y) x")},
        {"nbyx_grouped", encode({2, 3, 4, 5}, "(n b y x)")},
        {"byxn", encode({2, 3, 4, 5}, "b y x n")},
        {"widest", encode({1, 1, 1, std::numeric_limits<std::int64_t>::max()}, "b y x")},
        {"overflow", encode({65536, 65536, 65536, 32768}, "n b y x")},
        {"nested", encode({1, 3, 4, 5}, "((b y) x)")},
        {"tab", encode({1, 3, 4, 5}, "b\ty x")},
    };
}

bool known_failure(const std::string& m) {
    constexpr std::string_view exact[] = {
        "extents n, b, y, x must be positive", "nested parentheses are not allowed",
        "unbalanced ')'", "empty group '()'", "unbalanced '('", "empty pattern",
        "pattern must contain b, y, x", "n > 1 needs n in the pattern",
        "layout size overflows int64"};
    if (std::ranges::find(exact, m) != std::end(exact)) return true;
    const auto between = [&](std::string_view head, std::string_view tail) {
        return m.size() == head.size() + 1 + tail.size() && m.starts_with(head) &&
               m.ends_with(tail);
    };
    return between("unknown axis '", "' (expected n, b, y, x)") ||
           between("axis '", "' used more than once");
}

// Strides of a dense layout: sorted by stride, each axis steps over all of
// the faster ones; the axis a pattern leaves out has extent 1 and stride 0.
void check_dense(const vorn::LayoutPlan& plan, const std::array<std::int64_t, 4>& extents) {
    std::array<int, 4> axes{0, 1, 2, 3};
    // Among equal strides an axis of extent 1 comes first: it steps over nothing.
    std::ranges::sort(axes, {}, [&](int a) { return std::pair(plan.strides[a], extents[a]); });
    std::int64_t step = 1;
    for (const int a : axes) {
        if (plan.strides[a] == 0) {
            require(a == 0 && extents[0] == 1, "stride 0 on a named axis");
            continue;
        }
        require(plan.strides[a] == step, "strides leave gaps or overlap");
        require(!__builtin_mul_overflow(step, extents[a], &step), "total overflows");
    }
    std::int64_t shape_total = 1;
    for (const auto s : plan.shape) require(!__builtin_mul_overflow(shape_total, s, &shape_total), "shape overflows");
    require(shape_total == step, "shape and strides disagree");
    require(!plan.shape.empty() && plan.shape.size() <= 4, "group count");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return vorn::fuzz::start(seeds()); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 32) return 0;
    std::array<std::int64_t, 4> e{};
    std::memcpy(e.data(), data, 32);
    const std::string pattern(reinterpret_cast<const char*>(data) + 32, size - 32);

    const auto plan = vorn::compile_layout(pattern, e[0], e[1], e[2], e[3]);
    if (plan) check_dense(*plan, e);
    else require(known_failure(plan.error()), "unknown message: " + plan.error());

    // The C entry point reads the pattern up to its first NUL.
    const std::string c_pattern = pattern.c_str();
    const auto same = vorn::compile_layout(c_pattern, e[0], e[1], e[2], e[3]);
    vorn_layout out{};
    std::memset(&out, 0x5A, sizeof out);
    const vorn_layout untouched = out;
    const int code = vorn_compile_layout(c_pattern.c_str(), e[0], e[1], e[2], e[3], &out);
    if (!same) {
        require(code == VORN_ERR_INVALID_ARGUMENT && same.error() == vorn::fuzz::last_error(),
                "C entry point disagrees on failure");
        require(std::memcmp(&out, &untouched, sizeof out) == 0, "output written on failure");
        return 0;
    }
    require(code == VORN_OK && out.ndim == static_cast<std::int32_t>(same->shape.size()),
            "C entry point disagrees on success");
    for (int a = 0; a < 4; ++a) require(out.strides[a] == same->strides[a], "C strides");
    for (int g = 0; g < 4; ++g)
        require(out.shape[g] == (g < out.ndim ? same->shape[g] : 0), "C shape");
    require(out.natural_order == (same->natural_order ? 1 : 0), "C natural order");
    return 0;
}
