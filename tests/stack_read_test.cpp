// Stack reads of several files into one buffer: selections reordered and
// repeated, interleaved layouts, incompatible images and failing images.
#include "capi/spec_handle.hpp"
#include "support/read_check.hpp"

#include <vorn.h>
#include <vorn/vorn.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using vorn::test::Bytes;
using vorn::test::Pattern;

// Three compatible 50 x 30 files of three Int16 bands, 16 x 16 tiles, each
// with its own content.
struct Stack {
    vorn::test::TempDir dir;
    // Entry i of these four vectors belongs to image i + 1, the 1-based number that selections
    // use, so they must grow together.
    std::vector<std::string> paths;
    std::vector<Pattern> patterns;
    std::vector<Bytes> blobs;
    std::vector<vorn::test::SpecHandle> specs;

    explicit Stack(int count = 3) {
        for (int i = 0; i < count; ++i) {
            paths.push_back(dir.file("image" + std::to_string(i + 1) + ".tif"));
            // The seed differs per image (10, 11, 12), so an image placed in the wrong slot shows
            // up as different bytes.
            patterns.push_back(vorn::test::make_pattern(GDT_Int16, 50, 30, 3, 10 + i));
            // The blob is kept beside the handle made from it because the corruption test looks up
            // a tile's offset and length in it.
            blobs.push_back(vorn::test::write_fixture(paths.back(), patterns.back(), 16, 16));
            specs.push_back(vorn::test::spec_of(blobs.back()));
        }
    }
    // The pointers borrow from the strings in paths, so the result must not outlive the Stack or a
    // change to that vector.
    std::vector<const char*> c_paths() const {
        std::vector<const char*> out;
        for (const auto& p : paths) out.push_back(p.c_str());
        return out;
    }
    // The handles stay owned by specs. The vector itself is new on each call, so a test can swap
    // or null an entry without changing the Stack.
    std::vector<const vorn_spec*> c_specs() const {
        std::vector<const vorn_spec*> out;
        for (const auto& s : specs) out.push_back(s.get());
        return out;
    }
    // Builds the wanted bytes from the patterns in memory, without reading a file. Selection and
    // bands must be spelled out: an empty list isn't widened to all here, as it is by
    // vorn_read_stack.
    Bytes expected(const std::vector<int>& selection, const std::vector<int>& bands, int y, int h,
                   int x, int w, const char* pattern) const {
        std::vector<const Pattern*> images;
        for (const int v : selection) images.push_back(&patterns[v - 1]);
        const auto layout = vorn::test::layout_of(pattern, std::ssize(selection), std::ssize(bands), h, w);
        return vorn::test::expected_read(images, bands, y, h, x, w, layout);
    }
};

// vorn_read_stack with the last error as text ("" when none).
struct Result {
    int code;
    std::string message;
};

Result read_stack(const Stack& s, std::vector<int> selection, std::vector<int> bands, int y, int h,
                  int x, int w, const char* pattern, int threads, Bytes& dst,
                  std::size_t dst_size) {
    const auto paths = s.c_paths();
    const auto specs = s.c_specs();
    // An empty vector goes in as null with count 0, which the call takes as "all". Its data() may
    // be non-null, and a pointer with a zero count is rejected as an argument error.
    const int code = vorn_read_stack(paths.data(), specs.data(), paths.size(),
                                     selection.empty() ? nullptr : selection.data(), selection.size(),
                                     bands.empty() ? nullptr : bands.data(), bands.size(), y, h, x, w,
                                     pattern, threads, dst.data(), dst_size);
    // The text is copied at once, so that a later call can't change what this Result reports.
    const char* m = vorn_last_error();
    return {code, m ? m : ""};
}

TEST(StackRead, SelectionsAndLayoutsPlaceEachImageInItsSlot) {
    const Stack s;
    struct Case {
        std::vector<int> selection;  // empty: all
        std::vector<int> bands;      // empty: all
        const char* pattern;         // null: default
        const char* expected_pattern;
    };
    // The cases cover one band of all images, reversed order, the same image or band twice, and n
    // or b as the innermost or outermost axis. The last selects a single image, where the default
    // pattern is expected to give the same bytes as "b y x".
    const Case cases[] = {
        {{}, {2}, nullptr, "n b y x"},
        {{3, 1}, {}, "n b y x", "n b y x"},
        {{2, 2}, {3, 1}, nullptr, "n b y x"},
        {{1, 3}, {1, 2, 3}, "y x b n", "y x b n"},
        {{3, 2, 3, 1}, {2, 2}, "b n y x", "b n y x"},
        {{2}, {}, nullptr, "b y x"},
    };
    // Rows 3 to 22 and columns 10 to 42 cross the tile edges at row 16 and at columns 16 and 32,
    // so the window takes parts of 2 x 3 tiles in a band.
    const int y = 3, h = 20, x = 10, w = 33;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected_pattern);
        const std::vector<int> selection = c.selection.empty() ? std::vector<int>{1, 2, 3} : c.selection;
        const std::vector<int> bands = c.bands.empty() ? std::vector<int>{1, 2, 3} : c.bands;
        // The expectation uses the widened lists, while the read below gets the case's own,
        // possibly empty ones. That way the defaults are tested too.
        const Bytes expected = s.expected(selection, bands, y, h, x, w, c.expected_pattern);
        for (const int threads : {1, 2}) {
            // A new zeroed buffer per thread count, so bytes left by the first read can't make the
            // second one pass.
            Bytes dst(expected.size());
            const auto r = read_stack(s, c.selection, c.bands, y, h, x, w, c.pattern, threads, dst,
                                      dst.size());
            ASSERT_EQ(r.code, VORN_OK) << r.message;
            EXPECT_EQ(dst, expected);
        }
    }
}

TEST(StackRead, OneImageEqualsAWindowRead) {
    const Stack s(1);
    // 3 bands of 2-byte samples over 7 rows and 9 columns: 378 bytes.
    Bytes stacked(3 * 2 * 7 * 9), window(stacked.size());
    ASSERT_EQ(read_stack(s, {}, {}, 1, 7, 2, 9, nullptr, 1, stacked, stacked.size()).code, VORN_OK);
    ASSERT_EQ(vorn_read(s.paths[0].c_str(), s.specs[0].get(), nullptr, 0, 1, 7, 2, 9, nullptr, 1,
                        window.data(), window.size()),
              VORN_OK);
    EXPECT_EQ(stacked, window);
}

TEST(StackRead, ArgumentChecksComeBeforeAnyFileIsTouched) {
    Stack s;
    // 3 images x 3 bands x 2 bytes x 4 rows x 5 columns = 360 bytes, matching the fixed width of 5
    // in the calls below. The filler makes a stray write visible.
    Bytes dst(3 * 3 * 2 * 4 * 5, std::byte{0x3C});
    const Bytes untouched = dst;
    const auto paths = s.c_paths();
    auto specs = s.c_specs();
    const int sel[] = {1};
    // Calls the C function directly because the read_stack helper derives pointer and count from
    // one vector and so can't pass a pair that disagrees.
    const auto call = [&](const char* const* p, const vorn_spec* const* sp, std::size_t count,
                          const int* n_index, std::size_t n_n, const int* bands, std::size_t n_b,
                          int h, const char* pattern, std::size_t size) {
        const int code = vorn_read_stack(p, sp, count, n_index, n_n, bands, n_b, 0, h, 0, 5,
                                         pattern, 1, dst.data(), size);
        const char* m = vorn_last_error();
        return Result{code, m ? m : ""};
    };
    const std::size_t need = dst.size();
    // The calls run in order while this array is initialised. Each Result holds its own copy of
    // the message, so the checks can wait for the loop.
    const struct {
        Result got;
        const char* message;
    } cases[] = {
        {call(nullptr, specs.data(), 3, nullptr, 0, nullptr, 0, 4, nullptr, need),
         "vorn_read_stack: null or empty argument"},
        {call(paths.data(), specs.data(), 0, nullptr, 0, nullptr, 0, 4, nullptr, need),
         "vorn_read_stack: null or empty argument"},
        {call(paths.data(), specs.data(), 3, nullptr, 2, nullptr, 0, 4, nullptr, need),
         "n_index and n_n must agree (both empty or both set)"},
        {call(paths.data(), specs.data(), 3, sel, 0, nullptr, 0, 4, nullptr, need),
         "n_index and n_n must agree (both empty or both set)"},
        {call(paths.data(), specs.data(), 3, nullptr, 0, sel, 0, 4, nullptr, need),
         "bands and n_bands must agree (both empty or both set)"},
        {call(paths.data(), specs.data(), 3, nullptr, 0, nullptr, 0, 0, nullptr, need),
         "extents n, b, y, x must be positive"},
        {call(paths.data(), specs.data(), 3, nullptr, 0, nullptr, 0, 4, "b y x", need),
         "n > 1 needs n in the pattern"},
        {call(paths.data(), specs.data(), 3, nullptr, 0, nullptr, 0, 4, nullptr, need - 1),
         "dst buffer too small for the requested read"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.code, VORN_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(c.got.message, c.message);
    }
    specs[1] = nullptr;
    const auto null_entry = call(paths.data(), specs.data(), 3, nullptr, 0, nullptr, 0, 4, nullptr, need);
    EXPECT_EQ(null_entry.code, VORN_ERR_INVALID_ARGUMENT);
    // This index counts from 0, unlike the "image 2" of read errors and the "index 2" that
    // vorn::read_stack reports for the same entry.
    EXPECT_EQ(null_entry.message, "vorn_read_stack: null entry at index 1");
    // Must come before the successful call below, which overwrites dst.
    EXPECT_EQ(dst, untouched);

    // Exactly the required size reads.
    specs = s.c_specs();
    EXPECT_EQ(call(paths.data(), specs.data(), 3, nullptr, 0, nullptr, 0, 4, nullptr, need).code,
              VORN_OK);
}

TEST(StackRead, IncompatibleImagesAndSelectionsFailAsReadErrors) {
    vorn::test::TempDir dir;
    Stack s;
    // Only the returned handle is used later: the paths passed to the read still name the files of
    // s, so the mismatch has to come from the specs.
    const auto write_other = [&](const char* name, GDALDataType type, std::uint32_t width,
                                 std::uint16_t tile) {
        const auto p = vorn::test::make_pattern(type, width, 30, 3);
        return vorn::test::spec_of(vorn::test::write_fixture(dir.file(name), p, tile, tile));
    };
    // UInt16 samples are as wide as Int16 ones, so comparing sample sizes alone would miss this
    // mismatch.
    const auto other_type = write_other("type.tif", GDT_UInt16, 50, 16);
    // Width and tile size both differ, and the message expected below names the image size.
    const auto other_size_and_tile = write_other("size.tif", GDT_Int16, 51, 8);
    Bytes dst(3 * 3 * 2 * 30 * 50, std::byte{0x3C});
    const Bytes untouched = dst;
    const auto paths = s.c_paths();
    // A null second keeps the Stack's own specs, for the cases where the selection is at fault.
    const auto check = [&](const vorn_spec* second, std::vector<int> selection,
                           const std::string& message) {
        auto specs = s.c_specs();
        if (second != nullptr) specs[1] = second;
        const int code = vorn_read_stack(paths.data(), specs.data(), 3,
                                         selection.empty() ? nullptr : selection.data(),
                                         selection.size(), nullptr, 0, 0, 30, 0, 50, nullptr, 1,
                                         dst.data(), dst.size());
        EXPECT_EQ(code, VORN_ERR_READ) << message;
        EXPECT_STREQ(vorn_last_error(), message.c_str());
    };
    check(other_type.get(), {}, "image 2: dtype mismatch");
    check(other_size_and_tile.get(), {}, "image 2: image size mismatch");
    check(nullptr, {0}, "n=0 out of range [1, 3]");
    // Image 2 is valid and comes first, yet dst must stay untouched: the whole selection is
    // checked before pixels are written.
    check(nullptr, {2, 4}, "n=4 out of range [1, 3]");
    EXPECT_EQ(dst, untouched);

    // Through read_stack directly.
    std::vector<const vorn::Header*> headers;
    for (const auto& sp : s.specs) headers.push_back(&sp->header);
    const auto layout = vorn::test::layout_of("n b y x", 1, 1, 1, 1);
    const int one[] = {1};
    // An empty selection is an error at this level, whereas the C call takes it as all images.
    auto r = vorn::read_stack(paths, headers, {}, one, 0, 1, 0, 1, layout, dst.data(), 1);
    EXPECT_EQ(r.error(), "no images selected");
    headers[1] = nullptr;
    // Only image 1 is selected, but the missing header of image 2 still fails the read.
    r = vorn::read_stack(paths, headers, one, one, 0, 1, 0, 1, layout, dst.data(), 1);
    EXPECT_EQ(r.error(), "null spec at index 2");
    // Three paths against two headers. The second header is still null, so this also shows that
    // the length check comes first.
    r = vorn::read_stack(paths, std::span(headers).first(2), one, one, 0, 1, 0, 1, layout,
                         dst.data(), 1);
    EXPECT_EQ(r.error(), "paths and headers must be non-empty and the same length");
    const std::vector<const char*> null_path{paths[0], nullptr};
    // Entry 2 now lacks both path and header, and the path is the one reported.
    r = vorn::read_stack(null_path, std::span(headers).first(2), one, one, 0, 1, 0, 1, layout,
                         dst.data(), 1);
    EXPECT_EQ(r.error(), "null path at index 2");
}

TEST(StackRead, AFailingImageStopsTheReadWithItsNumber) {
    Stack s;
    const int h = 30, w = 50;
    // Bytes of one image: 3 bands x 2 bytes x 30 x 50 = 9000. With n outermost, the second image
    // starts there.
    const std::size_t slot = 3 * 2 * h * w;
    Bytes dst(2 * slot);

    // Out of bounds: reported for the first selection entry.
    auto r = read_stack(s, {2, 1}, {}, 1, h, 0, w, nullptr, 1, dst, dst.size());
    EXPECT_EQ(r.code, VORN_ERR_READ);
    EXPECT_EQ(r.message, "image 2: requested window out of bounds");

    // Image 3 cannot be opened: the first slot is complete.
    const std::string missing = s.paths[2] + ".gone";
    std::rename(s.paths[2].c_str(), missing.c_str());
    r = read_stack(s, {1, 3}, {}, 0, h, 0, w, nullptr, 1, dst, dst.size());
    EXPECT_EQ(r.code, VORN_ERR_READ);
    EXPECT_EQ(r.message, "image 3: could not open: " + s.paths[2] + ": No such file or directory");
    const Bytes first = s.expected({1}, {1, 2, 3}, 0, h, 0, w, "b y x");
    EXPECT_TRUE(std::equal(first.begin(), first.end(), dst.begin()));
    // The file must be back under its own name, since it is renamed away again further down.
    std::rename(missing.c_str(), s.paths[2].c_str());

    // A corrupt tile in image 2: the same cause, naming file and tile, on
    // the pool and inline.
    const auto header = vorn::test::header_of(s.blobs[1]);
    // The damage stays for the rest of the test, so later reads that include image 2 are expected
    // to fail on this tile.
    vorn::test::damage_file(s.paths[1], header.tile_offsets[5], header.tile_byte_counts[5]);
    r = read_stack(s, {1, 2}, {}, 0, h, 0, w, nullptr, 8, dst, dst.size());
    EXPECT_EQ(r.code, VORN_ERR_READ);
    EXPECT_TRUE(r.message.starts_with("vorn: OpenZL decode failed: ")) << r.message;
    EXPECT_NE(r.message.find("(" + s.paths[1] + ", band "), std::string::npos) << r.message;
    const std::string pooled = r.message;
    r = read_stack(s, {1, 2}, {}, 0, h, 0, w, nullptr, 1, dst, dst.size());
    EXPECT_EQ(r.code, VORN_ERR_READ);
    // With a single bad tile, the thread count must not change the message.
    EXPECT_EQ(r.message, pooled);

    // Images are read in selection order: the corrupt tile of the first
    // entry wins over the second entry's file that cannot be opened, and the
    // open failure over nothing else.
    std::rename(s.paths[2].c_str(), missing.c_str());
    // With 8 threads too, the missing image 3 must not be reported ahead of the bad tile in image
    // 2.
    for (const int threads : {1, 8}) {
        r = read_stack(s, {2, 3}, {}, 0, h, 0, w, nullptr, threads, dst, dst.size());
        EXPECT_EQ(r.code, VORN_ERR_READ);
        EXPECT_EQ(r.message, pooled) << threads;
        r = read_stack(s, {1, 3}, {}, 0, h, 0, w, nullptr, threads, dst, dst.size());
        EXPECT_EQ(r.message, "image 3: could not open: " + s.paths[2] + ": No such file or directory") << threads;
    }
    std::rename(missing.c_str(), s.paths[2].c_str());
}

}  // namespace
