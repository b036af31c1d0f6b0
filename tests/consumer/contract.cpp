// Built against the installed headers with GDAL's C headers alone on the
// include path (what gdal.h includes, nothing of GDAL's C++ framework): the
// C++ interface and the engine's header promise no more than that.
#include <vorn/engine.hpp>
#include <vorn/vorn.hpp>

#include <cstddef>
#include <cstdio>
#include <vector>

int main() {
    int failures = 0;
    auto check = [&](bool ok, const char* what) {
        if (!ok) {
            std::printf("failed: %s\n", what);
            ++failures;
        }
    };
    const std::vector<std::byte> junk(30, std::byte{0x11});
    const auto parsed = vorn::parse_blob(junk);
    check(!parsed && parsed.error() == vorn::ParseError::bad_magic, "parse_blob rejects bad magic");
    check(vorn::infer_gdal_type(16, 1) == GDT_UInt16, "infer_gdal_type gives GDAL's C type");

    const auto layout = vorn::compile_layout("n b y x", 1, 2, 3, 4);
    check(layout && layout->strides[1] == 12, "compile_layout strides");
    check(vorn::profile_from_name("fast") == vorn::CompressionProfile::fast, "profile names");
    const auto missing = vorn::build_blob_from_file("/nonexistent/vorn-consumer.tif");
    check(!missing && missing.error() ==
                          "could not open: /nonexistent/vorn-consumer.tif: No such file or directory",
          "indexer message");

    // The engine: an empty band list plans nothing, and nothing runs.
    vorn::Header header;
    header.width = header.height = 4;
    header.tile_width = header.tile_height = 4;
    header.band_count = 1;
    header.tiles_across = header.tiles_down = 1;
    const vorn::Plan plan = vorn::build_plan(header, nullptr, 0, 0, 4, 4, nullptr, {}, 1, 4, 16);
    check(plan.jobs.empty() && vorn::Executor(nullptr).run(plan).has_value(), "empty plan runs");
    check(vorn::make_tile_spec(header).tile_width == 4, "make_tile_spec");

    std::printf("contract consumer: %d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
