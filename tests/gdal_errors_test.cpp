// The error-handler guard: each keeper keeps what it says, nothing reaches
// the handler underneath, and leaving the scope restores that handler.
#include "platform/gdal_errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Stands for a handler installed before the guard under test: a message in seen has got past the
// inner guard.
struct Outer {
    std::vector<std::string> seen;
    void keep(CPLErr, CPLErrorNum, const char* message) noexcept { seen.emplace_back(message); }
};

// One warning and two failures, so keeping the last failure, keeping all messages and keeping
// nothing give three different results.
void raise_three() {
    CPLError(CE_Warning, CPLE_AppDefined, "a warning");
    CPLError(CE_Failure, CPLE_FileIO, "first failure");
    CPLError(CE_Failure, CPLE_AppDefined, "second failure");
}

}  // namespace

TEST(GdalErrorGuard, KeepersKeepTheirShareAndTheOuterHandlerReturns) {
    Outer outer;
    // Declared before the blocks below, so it stays installed beneath each inner guard and is
    // destroyed last.
    const vorn::GdalErrorGuard outer_guard(outer);
    {
        vorn::KeepLastFailure last;
        const vorn::GdalErrorGuard guard(last);
        raise_three();
        EXPECT_STREQ(last.text, "second failure");
    }
    {
        std::vector<std::string> lines;
        vorn::KeepMessages messages{&lines};
        const vorn::GdalErrorGuard guard(messages);
        raise_three();
        EXPECT_EQ(lines, (std::vector<std::string>{"a warning", "first failure", "second failure"}));
    }
    {
        const vorn::GdalErrorGuard<vorn::KeepNothing> guard;
        raise_three();
        EXPECT_STREQ(CPLGetLastErrorMsg(), "second failure");  // GDAL still records it
    }
    EXPECT_TRUE(outer.seen.empty());
    CPLError(CE_Failure, CPLE_AppDefined, "after");
    // Exactly one entry: the inner guards are gone, so this message reaches outer, and none of the
    // nine raised before it did.
    EXPECT_EQ(outer.seen, std::vector<std::string>{"after"});
    CPLErrorReset();
}

TEST(GdalErrorGuard, LastFailureIsCutToItsBuffer) {
    vorn::KeepLastFailure last;
    const vorn::GdalErrorGuard guard(last);
    CPLError(CE_Failure, CPLE_AppDefined, "%s", std::string(500, 'x').c_str());
    // The one place short of the full buffer is for the terminating NUL, so the cut text is still
    // a valid C string.
    EXPECT_EQ(std::string(last.text), std::string(sizeof last.text - 1, 'x'));
    CPLErrorReset();
}
