// The one reading of a "NUM_THREADS" value, shared by the open options,
// the creation options and GDAL_NUM_THREADS.
#include "gdal/thread_option.hpp"

#include <gtest/gtest.h>

#include <climits>

// A null text is well formed with count 0, while an empty one is malformed. The keyword ignores
// case but must match whole; a number keeps its value before trailing letters, as 7 in "  7x",
// which only clears well_formed.
TEST(ThreadOption, ReadsAllCpusOrTheLeadingNumberSaturated) {
    const struct {
        const char* text;
        bool all_cpus;
        int count;
        bool well_formed = true;
    } cases[] = {
        {nullptr, false, 0},     {"ALL_CPUS", true, 0},  {"all_Cpus", true, 0},
        {"4", false, 4},         {"  7x", false, 7, false}, {"abc", false, 0, false},
        {"-3", false, -3},       {"", false, 0, false},  {"ALL_CPUS2", false, 0, false},
        {" 8 ", false, 8},       {"+", false, 0, false},
        {"99999999999999999999", false, INT_MAX},
        {"-99999999999999999999", false, INT_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        const vorn::ThreadOption o = vorn::parse_thread_option(c.text);
        EXPECT_EQ(o.all_cpus, c.all_cpus);
        EXPECT_EQ(o.count, c.count);
        EXPECT_EQ(o.well_formed, c.well_formed);
    }
}
