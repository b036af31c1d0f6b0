// Batches of windows of many stacks in one call: each item equals a stack read
// of its own, tiles shared by items are placed in every item, and a bad item
// is named in the message.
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

// `count` compatible Int16 images of three bands.
struct Stack {
    // The vectors below share one index: entry i of each describes image i. The C arrays only
    // borrow, c_paths from paths and c_specs from specs, so a copied Stack would still point into
    // the one it was copied from.
    std::vector<std::string> paths;
    std::vector<Pattern> patterns;
    std::vector<Bytes> blobs;
    std::vector<vorn::test::SpecHandle> specs;
    std::vector<const char*> c_paths;
    std::vector<const vorn_spec*> c_specs;

    Stack(const vorn::test::TempDir& dir, const std::string& name, int count, std::uint32_t width,
          std::uint32_t height, std::uint16_t tile, GDALDataType dtype = GDT_Int16) {
        for (int i = 0; i < count; ++i) {
            paths.push_back(dir.file(name + std::to_string(i + 1) + ".tif"));
            patterns.push_back(vorn::test::make_pattern(dtype, width, height, 3, 40 + i));
            blobs.push_back(vorn::test::write_fixture(paths.back(), patterns.back(), tile, tile));
            specs.push_back(vorn::test::spec_of(blobs.back()));
        }
        // The pointers are taken only after the loop is done. While paths still grows, a
        // reallocation can move short strings along with their characters, and a c_str() taken
        // earlier would dangle.
        for (const auto& p : paths) c_paths.push_back(p.c_str());
        for (const auto& s : specs) c_specs.push_back(s.get());
    }
    // Stores only pointers, so the Stack and the band list must both outlive the item; a non-empty
    // braced list passed here would dangle once the statement ends. An empty list becomes a null
    // pointer with count 0, which selects all three bands.
    vorn_window_item item(int y, int x, const std::vector<int>& bands = {}) const {
        return {c_paths.data(), c_specs.data(), c_paths.size(),
                bands.empty() ? nullptr : bands.data(), bands.size(), y, x};
    }
};

struct Result {
    int code;
    std::string message;
};

// Copies the message before another call can replace it. The null check is needed because a
// std::string may not be built from a null pointer, and a successful call leaves no message.
Result read_windows(const std::vector<vorn_window_item>& items, int h, int w, const char* pattern,
                    int threads, Bytes& dst) {
    const int code = vorn_read_windows(items.data(), items.size(), h, w, pattern, threads,
                                       dst.data(), dst.size());
    const char* m = vorn_last_error();
    return {code, m ? m : ""};
}

TEST(WindowBatch, EachItemEqualsItsOwnStackRead) {
    const vorn::test::TempDir dir;
    // The two stacks have to agree in image count and sample type, but not in size or tiling: a
    // has 4 x 2 tiles of 16, b has 6 x 5 tiles of 8.
    const Stack a(dir, "a", 3, 50, 30, 16);
    const Stack b(dir, "b", 3, 41, 37, 8);  // other size and tiles, same sample type
    const int h = 13, w = 17;
    // Both lists hold two bands because the items of one call must have equal band counts. One
    // reverses the file order and the other asks for the same band twice.
    const std::vector<int> a_bands{3, 1}, b_bands{2, 2};
    // Overlapping windows of one stack share tiles; one window repeats.
    const std::vector<vorn_window_item> items{
        a.item(0, 0, a_bands),  a.item(5, 9, a_bands), a.item(5, 9, a_bands),
        b.item(20, 24, b_bands), a.item(17, 33, a_bands), b.item(0, 3, b_bands),
    };
    for (const char* pattern : {"n b y x", "y x b n", "n y x b"}) {
        for (const int threads : {1, 3}) {
            SCOPED_TRACE(::testing::Message() << pattern << ", threads " << threads);
            const auto layout = vorn::test::layout_of(pattern, 3, 2, h, w);
            // Three images, two bands and 13 x 17 pixels make 1326 samples, so each item takes
            // 2652 bytes and the six items 15912.
            const std::size_t item_bytes =
                static_cast<std::size_t>(vorn::test::total_samples(layout)) * 2;
            // A byte the batch fails to write keeps 0x5a, which can then show up in the comparison
            // with the separate read.
            Bytes dst(items.size() * item_bytes, std::byte{0x5a});
            const auto r = read_windows(items, h, w, pattern, threads, dst);
            ASSERT_EQ(r.code, VORN_OK) << r.message;
            for (std::size_t k = 0; k < items.size(); ++k) {
                const vorn_window_item& item = items[k];
                Bytes one(item_bytes);
                ASSERT_EQ(vorn_read_stack(item.paths, item.specs, item.count, nullptr, 0,
                                          item.bands, item.n_bands, item.y, h, item.x, w,
                                          pattern, 1, one.data(), one.size()),
                          VORN_OK);
                // Items lie one after the other in the order given, whatever the pattern, so item
                // k starts at k * item_bytes.
                EXPECT_TRUE(std::equal(one.begin(), one.end(), dst.begin() + k * item_bytes))
                    << "item " << k + 1;
            }
        }
    }
}

TEST(WindowBatch, BadItemsAreNamed) {
    const vorn::test::TempDir dir;
    const Stack a(dir, "a", 2, 50, 30, 16);
    const Stack three(dir, "t", 3, 50, 30, 16);
    const Stack floats(dir, "f", 2, 50, 30, 16, GDT_Float32);
    const std::vector<int> one_band{1};
    const std::vector<int> bad_band{4};
    // A count of 2 with a null list breaks the rule that both are set or both are empty.
    vorn_window_item null_band_list = a.item(0, 0);
    null_band_list.n_bands = 2;
    // The array needs two entries because the item keeps the count of 2 from stack a. The message
    // gives the item number from 1 but the entry index from 0.
    const char* null_path[] = {a.c_paths[0], nullptr};
    vorn_window_item with_null_path = a.item(0, 0);
    with_null_path.paths = null_path;
    struct Case {
        std::vector<vorn_window_item> items;
        int code;
        std::string message;
    };
    // Item 1 is valid in each case of two items, as the others are measured against it. Mismatches
    // and ranges give the read code, malformed pointers the argument code. The window at row 25
    // fails because 25 + 10 passes the height of 30.
    const std::vector<Case> cases{
        {{a.item(0, 0), three.item(0, 0)}, VORN_ERR_READ, "item 2: image count differs from item 1"},
        {{a.item(0, 0), a.item(0, 0, one_band)}, VORN_ERR_READ, "item 2: band count differs from item 1"},
        {{a.item(0, 0), floats.item(0, 0)}, VORN_ERR_READ, "item 2: dtype differs from item 1"},
        {{a.item(0, 0), a.item(25, 0)}, VORN_ERR_READ, "item 2: requested window out of bounds"},
        {{a.item(0, 0, bad_band)}, VORN_ERR_READ, "item 1: band 4 out of range [1, 3]"},
        {{a.item(0, 0), null_band_list}, VORN_ERR_INVALID_ARGUMENT,
         "item 2: bands and n_bands must agree (both empty or both set)"},
        {{a.item(0, 0), with_null_path}, VORN_ERR_INVALID_ARGUMENT,
         "vorn_read_windows: item 2: null entry at index 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Allows 2400 bytes per item, enough for two Float32 images or three Int16 images (1800
        // bytes), so the size check cannot hide the error being tested.
        Bytes dst(c.items.size() * 2 * 3 * 10 * 10 * 4);
        const auto r = read_windows(c.items, 10, 10, nullptr, 2, dst);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
    }
    // Two items of two images, three bands, 10 x 10 pixels and 2 bytes need 2400 bytes; this
    // buffer has 2399.
    Bytes small(2 * 2 * 3 * 10 * 10 * 2 - 1);
    EXPECT_EQ(read_windows({a.item(0, 0), a.item(1, 1)}, 10, 10, nullptr, 2, small).message,
              "dst buffer too small for the requested read");

    // A file that is gone, and a damaged tile: the item and the file are
    // named, the same at any thread count.
    const std::string gone = a.paths[1] + ".gone";
    // Renaming keeps the file so that it can be put back below. Both items use it, and the message
    // names the first.
    std::rename(a.paths[1].c_str(), gone.c_str());
    Bytes dst(2 * 3 * 3 * 20 * 20 * 2);
    auto r = read_windows({a.item(0, 0), a.item(1, 1)}, 20, 20, nullptr, 2, dst);
    EXPECT_EQ(r.message, "item 1: image 2: could not open: " + a.paths[1] +
                             ": No such file or directory");
    std::rename(gone.c_str(), a.paths[1].c_str());

    // Band 1 of tile row 1, column 3 (4 tiles across, 3 bands): only item 2 needs it.
    const auto header = vorn::test::header_of(three.blobs[2]);
    // Tile position 1 * 4 + 3 = 7, times 3 bands, plus 0 for band 1, gives index 21. Item 1 ends
    // at column 19 and stays within tile columns 0 and 1, while item 2 covers columns 30 to 49 and
    // rows 10 to 29 and so reaches this tile.
    vorn::test::damage_file(three.paths[2], header.tile_offsets[21], header.tile_byte_counts[21]);
    for (const int threads : {1, 4}) {
        r = read_windows({three.item(0, 0), three.item(10, 30)}, 20, 20, nullptr, threads, dst);
        EXPECT_EQ(r.code, VORN_ERR_READ);
        // Only the start and the location are compared, which leaves the decoder's own text
        // between them free to change.
        EXPECT_TRUE(r.message.starts_with("vorn: OpenZL decode failed: ")) << r.message;
        EXPECT_NE(r.message.find("(item 2, " + three.paths[2] + ", band 1, tile row 1 column 3"),
                  std::string::npos)
            << r.message;
    }
}

}  // namespace
