// Layout patterns against shapes and strides, and every way a pattern fails.
#include <vorn/vorn.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The largest int64, used to place layout sizes right at the limit and just over it.
constexpr std::int64_t MAX = 9223372036854775807;

// A pattern with its extents and the plan it must compile to.
struct Compiled {
    std::string pattern;
    std::array<std::int64_t, 4> extents;  // n, b, y, x
    // One entry per axis or group in pattern order, so its length varies from 1 to 4.
    std::vector<std::int64_t> shape;
    // Always in n, b, y, x order whatever the pattern says, and counted in elements. An axis
    // missing from the pattern, which can only be n, has stride 0.
    std::array<std::int64_t, 4> strides;
    // True when the axes appear in the order n, b, y, x. Grouping and a missing n make no
    // difference.
    bool natural;
};

// Strides build up from the innermost axis. For "y (x b)" with b = 3, y = 256, x = 512, b gets 1,
// x gets 3 and y gets 3 * 512 = 1536. The group merges x and b into one dimension of 1536 but
// leaves their strides alone. The last rows go up to the limit: a total of exactly MAX still
// compiles.
TEST(Layout, PatternsCompileToShapeAndStrides) {
    const Compiled cases[] = {
        {"b y x", {1, 3, 256, 512}, {3, 256, 512}, {0, 131072, 512, 1}, true},
        {"byx", {1, 3, 256, 512}, {3, 256, 512}, {0, 131072, 512, 1}, true},
        {"y x b", {1, 3, 256, 512}, {256, 512, 3}, {0, 1, 1536, 3}, false},
        {"n b y x", {4, 2, 100, 200}, {4, 2, 100, 200}, {40000, 20000, 200, 1}, true},
        {"(b y) x", {1, 3, 256, 512}, {768, 512}, {0, 131072, 512, 1}, true},
        {"y (x b)", {1, 3, 256, 512}, {256, 1536}, {0, 1, 1536, 3}, false},
        {"( b y ) x", {1, 3, 4, 5}, {12, 5}, {0, 20, 5, 1}, true},
        {"(b)(y)(x)", {1, 3, 4, 5}, {3, 4, 5}, {0, 20, 5, 1}, true},
        {"(n b y x)", {2, 3, 4, 5}, {120}, {60, 20, 5, 1}, true},
        {"b y x n", {2, 3, 4, 5}, {3, 4, 5, 2}, {1, 40, 10, 2}, false},
        {"b n y x", {2, 3, 4, 5}, {3, 2, 4, 5}, {20, 40, 5, 1}, false},
        {"n y x b", {2, 3, 4, 5}, {2, 4, 5, 3}, {60, 1, 15, 3}, false},
        {"y x b n", {2, 3, 4, 5}, {4, 5, 3, 2}, {1, 2, 30, 6}, false},
        {"x y b", {1, 3, 4, 5}, {5, 4, 3}, {0, 1, 3, 12}, false},
        {"n b y x", {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, true},
        {"b y x", {1, 1, 1, 1}, {1, 1, 1}, {0, 1, 1, 1}, true},
        {"b y x", {1, 1, 1, MAX}, {1, 1, MAX}, {0, MAX, MAX, 1}, true},
        {"n b y x", {65536, 65536, 32768, 32768}, {65536, 65536, 32768, 32768},
         {std::int64_t{1} << 46, std::int64_t{1} << 30, 32768, 1}, true},
        {"b y x", {1, 1, 2147483648, 2147483648}, {1, 2147483648, 2147483648},
         {0, std::int64_t{1} << 62, 2147483648, 1}, true},
    };
    for (const auto& c : cases) {
        // Adds the pattern to any failure below, as the checks alone don't say which row they
        // belong to.
        SCOPED_TRACE(c.pattern);
        const auto [n, b, y, x] = c.extents;
        const auto plan = vorn::compile_layout(c.pattern, n, b, y, x);
        ASSERT_TRUE(plan) << plan.error();
        EXPECT_EQ(plan->shape, c.shape);
        EXPECT_EQ(plan->strides, c.strides);
        EXPECT_EQ(plan->natural_order, c.natural);
    }
}

struct Rejected {
    std::string pattern;
    std::array<std::int64_t, 4> extents;
    std::string message;
};

// Some rows fix the order of checks: "zzz" with n = 0 must complain about the extents, not the
// axis. The overflow rows total 2^63, one more than int64 holds. In the last row each stride still
// fits, n's being MAX, and only the full size 2 * MAX overflows.
TEST(Layout, FaultyPatternsAndExtentsGiveTheirMessage) {
    const Rejected cases[] = {
        {"b y x", {2, 3, 4, 5}, "n > 1 needs n in the pattern"},
        {"n y x", {2, 3, 4, 5}, "pattern must contain b, y, x"},
        {"n", {1, 3, 4, 5}, "pattern must contain b, y, x"},
        {"b b y x", {1, 3, 4, 5}, "axis 'b' used more than once"},
        {"(b y)(y x)", {1, 3, 4, 5}, "axis 'y' used more than once"},
        {"", {1, 3, 4, 5}, "empty pattern"},
        {"   ", {1, 3, 4, 5}, "empty pattern"},
        {"(b y x", {1, 3, 4, 5}, "unbalanced '('"},
        {"b y x (", {1, 3, 4, 5}, "unbalanced '('"},
        {"b y x)", {1, 3, 4, 5}, "unbalanced ')'"},
        {"((b y) x)", {1, 3, 4, 5}, "nested parentheses are not allowed"},
        {"b () y x", {1, 3, 4, 5}, "empty group '()'"},
        {"b,y,x", {1, 3, 4, 5}, "unknown axis ',' (expected n, b, y, x)"},
        {"B Y X", {1, 3, 4, 5}, "unknown axis 'B' (expected n, b, y, x)"},
        {"b\ty x", {1, 3, 4, 5}, "unknown axis '\t' (expected n, b, y, x)"},
        {"b y x\xff", {1, 3, 4, 5}, "unknown axis '\xff' (expected n, b, y, x)"},
        {"zzz", {0, 3, 4, 5}, "extents n, b, y, x must be positive"},
        {"b y x", {1, -3, 4, 5}, "extents n, b, y, x must be positive"},
        {"n b y x", {65536, 65536, 65536, 32768}, "layout size overflows int64"},
        {"b y x", {1, 2, 2147483648, 2147483648}, "layout size overflows int64"},
        // The outermost axis is checked too.
        {"n b y x", {2, 1, 1, MAX}, "layout size overflows int64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const auto [n, b, y, x] = c.extents;
        const auto plan = vorn::compile_layout(c.pattern, n, b, y, x);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error(), c.message);
    }
}

// Checks the strides by use instead of against listed numbers, so it holds for orders the table
// above doesn't contain.
TEST(Layout, EveryCompiledLayoutIsDense) {
    for (const char* pattern : {"n b y x", "y x b n", "(b y) x n", "x n y b", "n (y x) b"}) {
        SCOPED_TRACE(pattern);
        const std::int64_t n = 2, b = 3, y = 4, x = 5;
        const auto plan = vorn::compile_layout(pattern, n, b, y, x);
        ASSERT_TRUE(plan) << plan.error();
        // One counter per element, 2 * 3 * 4 * 5 = 120.
        std::vector<int> hits(n * b * y * x);
        for (std::int64_t i = 0; i < n; ++i)
            for (std::int64_t j = 0; j < b; ++j)
                for (std::int64_t r = 0; r < y; ++r)
                    for (std::int64_t c = 0; c < x; ++c)
                        ++hits.at(i * plan->strides[0] + j * plan->strides[1] +
                                  r * plan->strides[2] + c * plan->strides[3]);
        // With as many index tuples as slots, a single hit everywhere means no two elements share
        // a place and no gap is left.
        for (const int h : hits) EXPECT_EQ(h, 1);
    }
}

TEST(LayoutCApi, FillsTheStructOnSuccessOnly) {
    vorn_layout out;
    // Fills the struct with a non-zero pattern first, so the zeros checked below must have been
    // written by the call.
    std::memset(&out, 0x5A, sizeof out);
    ASSERT_EQ(vorn_compile_layout("(b y) x", 1, 3, 256, 512, &out), VORN_OK);
    // A successful call leaves no error message, not even an empty one.
    EXPECT_EQ(vorn_last_error(), nullptr);
    EXPECT_EQ(out.ndim, 2);
    EXPECT_EQ(out.shape[0], 768);
    EXPECT_EQ(out.shape[1], 512);
    // Only the first ndim entries carry a size; the rest must be set to 0.
    EXPECT_EQ(out.shape[2], 0);
    EXPECT_EQ(out.shape[3], 0);
    // The C struct keeps all four strides in n, b, y, x order too, so n reads 0 here, as it isn't
    // in the pattern.
    EXPECT_EQ(out.strides[0], 0);
    EXPECT_EQ(out.strides[1], 131072);
    EXPECT_EQ(out.strides[2], 512);
    EXPECT_EQ(out.strides[3], 1);
    EXPECT_EQ(out.natural_order, 1);

    vorn_layout untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    // A snapshot to compare with after each failing call; on error the caller's struct must keep
    // its old contents.
    vorn_layout copy = untouched;
    EXPECT_EQ(vorn_compile_layout("b b y x", 1, 3, 4, 5, &untouched), VORN_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(vorn_last_error(), "axis 'b' used more than once");
    EXPECT_EQ(std::memcmp(&untouched, &copy, sizeof copy), 0);

    EXPECT_EQ(vorn_compile_layout("b y x", 1, 3, 4, 5, nullptr), VORN_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(vorn_last_error(), "vorn_compile_layout: null argument");
    EXPECT_EQ(vorn_compile_layout(nullptr, 1, 3, 4, 5, &untouched), VORN_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(vorn_last_error(), "vorn_compile_layout: null argument");
    // The null pattern must be caught before anything is written to the output.
    EXPECT_EQ(std::memcmp(&untouched, &copy, sizeof copy), 0);
}

}  // namespace
