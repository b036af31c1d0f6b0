// The C frame: last error per thread, GDAL capture, handler stack, versions.
#include "support/blob_builder.hpp"

#include "capi/frame.hpp"

#include <vorn.h>

#include <cpl_error.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// Maps null to an empty string so that tests can compare text. Where "no error" has to be told
// from an empty message, they call vorn_last_error directly.
std::string last_error() {
    const char* e = vorn_last_error();
    return e ? e : "";
}

int parse(const std::vector<std::byte>& blob, vorn_spec** out) {
    return vorn_spec_parse(blob.data(), blob.size(), out);
}

// A handler that counts what reaches it, to see what the frame lets through.
int outer_calls = 0;
void CPL_STDCALL counting_handler(CPLErr, CPLErrorNum, const char*) { ++outer_calls; }

}  // namespace

TEST(CFrame, SpecParseReportsEachOutcome) {
    // A marker that is never dereferenced. If it is still there after a failed parse, the call did
    // not write to its output pointer.
    vorn_spec* spec = reinterpret_cast<vorn_spec*>(0x1);
    const auto blob = vorn::test::make_blob({});
    // Three ways to pass a bad argument, one at a time: zero length, null data, null output
    // pointer.
    EXPECT_EQ(vorn_spec_parse(blob.data(), 0, &spec), VORN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "vorn_spec_parse: null or empty argument");
    EXPECT_EQ(vorn_spec_parse(nullptr, 10, &spec), VORN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorn_spec_parse(blob.data(), blob.size(), nullptr), VORN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(spec, reinterpret_cast<vorn_spec*>(0x1));

    // 25 bytes is one less than the header needs, so the length is rejected before the tile table
    // matters.
    EXPECT_EQ(vorn_spec_parse(blob.data(), 25, &spec), VORN_ERR_SPEC);
    EXPECT_EQ(last_error(), "blob shorter than header");
    auto bad = blob;
    // The length stays right, so only the first byte can cause this failure.
    bad[0] = std::byte{0};
    EXPECT_EQ(parse(bad, &spec), VORN_ERR_SPEC);
    EXPECT_EQ(last_error(), "bad magic");
    EXPECT_EQ(spec, reinterpret_cast<vorn_spec*>(0x1));

    // An assertion rather than an expectation, because the lines below would otherwise pass the
    // marker on as a real spec.
    ASSERT_EQ(parse(blob, &spec), VORN_OK);
    EXPECT_EQ(vorn_last_error(), nullptr);  // the earlier failure is gone
    vorn_header h;
    ASSERT_EQ(vorn_spec_header(spec, &h), VORN_OK);
    // After the 26 header bytes the blob holds 4 bytes per tile and band. The first factor is
    // widened so that the product is computed in 64 bits.
    EXPECT_EQ(std::uint64_t{h.tiles_across} * h.tiles_down * h.band_count, (blob.size() - 26) / 4);
    EXPECT_EQ(h.first_tile_offset, 16u);
    EXPECT_EQ(h.width, 1000u);
    EXPECT_EQ(vorn_spec_header(spec, nullptr), VORN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "vorn_spec_header: null argument");
    vorn_spec_destroy(spec);
    vorn_spec_destroy(nullptr);
    vorn_free(nullptr);
}

TEST(CFrame, LastErrorBelongsToItsThread) {
    vorn_spec* spec = nullptr;
    ASSERT_EQ(vorn_spec_parse(nullptr, 0, &spec), VORN_ERR_INVALID_ARGUMENT);
    std::string seen_elsewhere = "unset";
    // The new thread reads the error before making any failing call of its own, so a message here
    // could only come from the main thread. The join orders its write to seen_elsewhere before the
    // read below.
    std::thread([&] {
        seen_elsewhere = vorn_last_error() ? vorn_last_error() : "";
        vorn_spec* s = nullptr;
        vorn_spec_parse(nullptr, 0, &s);
    }).join();
    EXPECT_EQ(seen_elsewhere, "");
    EXPECT_EQ(last_error(), "vorn_spec_parse: null or empty argument");
    vorn_clear_error();
    EXPECT_EQ(vorn_last_error(), nullptr);
}

TEST(CFrame, CapturesFailuresDropsWarningsAndRestoresTheHandlerStack) {
    outer_calls = 0;
    CPLPushErrorHandler(counting_handler);
    const int code = vorn::capi::call([] {
        CPLError(CE_Warning, CPLE_AppDefined, "a warning");
        // Checked inside the call, since the failures that follow would hide a recorded warning.
        EXPECT_TRUE(vorn::capi::last_error_empty());
        CPLError(CE_Failure, CPLE_AppDefined, "first failure");
        EXPECT_EQ(last_error(), "first failure");
        CPLError(CE_Failure, CPLE_AppDefined, "second failure");
        // The lambda's result passes through unchanged even though failures were recorded, and the
        // later message replaces the earlier one.
        return VORN_OK;
    });
    EXPECT_EQ(code, VORN_OK);
    EXPECT_EQ(last_error(), "second failure");
    EXPECT_EQ(outer_calls, 0);  // nothing was forwarded while the call ran
    CPLError(CE_Warning, CPLE_AppDefined, "after the call");
    EXPECT_EQ(outer_calls, 1);  // our handler is on top again
    // Balances the push above, so later tests do not run with this handler installed.
    CPLPopErrorHandler();
}

TEST(CFrame, MapsExceptionsToResultCodes) {
    // bad_alloc is also a std::exception, yet it must get its own code and not the general one.
    // The explicit int return type is needed because a lambda that only throws would deduce void.
    EXPECT_EQ(vorn::capi::call([]() -> int { throw std::bad_alloc(); }), VORN_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(last_error(), "allocation failed");
    EXPECT_EQ(vorn::capi::call([]() -> int { throw std::runtime_error("boom"); }),
              VORN_ERR_INTERNAL);
    EXPECT_EQ(last_error(), "boom");
    // An int has no what(), so a fixed text stands in for the message.
    EXPECT_EQ(vorn::capi::call([]() -> int { throw 42; }), VORN_ERR_INTERNAL);
    EXPECT_EQ(last_error(), "unknown exception");
    EXPECT_EQ(vorn::capi::call([]() -> int { return vorn::capi::fail(2, "x"); }), 2);
}

TEST(CFrame, VersionsLeaveTheLastErrorAlone) {
    vorn_spec* spec = nullptr;
    // Leaves an error behind on purpose: the version calls must not clear it, as a successful
    // parse would.
    vorn_spec_parse(nullptr, 0, &spec);
    // Their values are checked by the C caller's test.
    EXPECT_NE(vorn_api_version(), 0);
    EXPECT_NE(vorn_version_string(), nullptr);
    EXPECT_NE(vorn_openzl_format_version(), 0);
    EXPECT_EQ(last_error(), "vorn_spec_parse: null or empty argument");
}
