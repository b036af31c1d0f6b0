// The x86-64-v3 OpenZL build decodes every frame to the same bytes as the
// baseline build: frames of the corpus rasters as the packer writes them
// today, and the earlier packer's files; the writer's own OpenZL release
// writes frames both decode. And the choice between the builds.
#include "read/openzl_decoding.hpp"
#include "write/tile_codec.hpp"
#include "support/cli_run.hpp"
#include "support/corpus.hpp"
#include "support/fixtures.hpp"

#include <vorn/vorn.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using vorn::OpenzlDecoding;
using vorn::test::TempDir;
using vorn::test::vorn_cli;

// Reads a whole file into bytes. An istreambuf_iterator must match the stream's char type, so the
// bytes are read as char and then copied over as std::byte. A path that cannot be opened gives an
// empty vector and no error.
std::vector<std::byte> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::byte> out(bytes.size());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

// One decode's result: the output buffer, as long as the caller asked for, and what the decoder
// reported about its content.
struct Decoded {
    std::vector<std::byte> bytes;
    ZL_OutputInfo info{};
};

// Decodes one frame with the given build, in a context made and freed here. `size` is the room
// offered to the decoder. A decode error is a non-fatal failure: the buffer is still returned, so
// the caller's comparisons run as well.
Decoded decode(const OpenzlDecoding& zl, const std::vector<std::byte>& frame, std::size_t size) {
    ZL_DCtx* dctx = zl.dctx_create();
    Decoded d;
    // Bytes the decoder leaves unwritten keep 0x5a. Zeros would hide a short decode wherever the
    // samples are zero too.
    d.bytes.assign(size, std::byte{0x5a});
    const ZL_Report r = zl.decompress_typed(dctx, &d.info, d.bytes.data(), d.bytes.size(),
                                            frame.data(), frame.size());
    // Freed before the result is checked. The message below needs only the error code, not the
    // context.
    zl.dctx_free(dctx);
    EXPECT_FALSE(ZL_isError(r)) << zl.name << ": " << zl.error_code_to_string(ZL_errorCode(r));
    return d;
}

// Decodes every tile's frame of a conforming file with both builds; returns
// how many frames it compared.
std::size_t compare_frames(const std::string& path, const OpenzlDecoding& v3) {
    // This function returns a count, and gtest's ASSERT macros need a void function. So each check
    // is an EXPECT followed by an early return of 0. The streamed blob.error() is evaluated only
    // when the check fails.
    const auto blob = vorn::build_blob_from_file(path.c_str());
    EXPECT_TRUE(blob.has_value()) << path << ": " << blob.error();
    if (!blob) return 0;
    const auto header = vorn::parse_blob(*blob);
    EXPECT_TRUE(header.has_value()) << path;
    if (!header) return 0;
    const auto file = slurp(path);
    // The first factor is a std::size_t, so the whole product is computed in that type. The same
    // size serves for each tile, those at the raster's edge included: 64 x 64 samples of 2 bytes
    // take 8192 bytes.
    const std::size_t tile_bytes =
        std::size_t{header->tile_width} * header->tile_height * header->bytes_per_sample;
    std::size_t frames = 0;
    for (std::size_t t = 0; t < header->tile_offsets.size(); ++t) {
        // Tile offsets count from the start of the file, so they index the slurped bytes directly.
        // Offset plus byte count must stay within the file, as the iterators are not checked.
        const auto at = file.begin() + static_cast<std::ptrdiff_t>(header->tile_offsets[t]);
        const std::vector<std::byte> frame(at, at + header->tile_byte_counts[t]);
        const Decoded base = decode(vorn::openzl_baseline_decoding(), frame, tile_bytes);
        const Decoded fast = decode(v3, frame, tile_bytes);
        // The reported type, width and size are compared apart from the bytes, because two equal
        // buffers could still be described as different element types.
        EXPECT_EQ(fast.info.type, base.info.type) << path << " tile " << t;
        EXPECT_EQ(fast.info.fixedWidth, base.info.fixedWidth) << path << " tile " << t;
        EXPECT_EQ(fast.info.decompressedByteSize, base.info.decompressedByteSize)
            << path << " tile " << t;
        // A plain comparison names the tile without printing its contents. The first difference
        // ends the file, and the returned count leaves that tile out.
        if (fast.bytes != base.bytes) {
            ADD_FAILURE() << path << ": tile " << t << " decodes differently";
            return frames;
        }
        ++frames;
    }
    return frames;
}

// Returns the second build's table, or null with the reason in `why`. The test itself has to do
// the skipping, because GTEST_SKIP returns from the function it stands in.
const OpenzlDecoding* v3_or_skip_message(std::string& why) {
    const OpenzlDecoding* v3 = vorn::openzl_v3_decoding();
    // The second table must reach the second build's code, not the first's again.
    if (v3 != nullptr) {
        // The function addresses are compared, since two tables with different names could still
        // hold the same function.
        EXPECT_NE(reinterpret_cast<const void*>(v3->decompress_typed),
                  reinterpret_cast<const void*>(vorn::openzl_baseline_decoding().decompress_typed));
    }
    if (v3 == nullptr)
        why = "no x86-64-v3 OpenZL here: the library was built without one "
              "(-DVORN_OPENZL_DISPATCH=OFF) or this CPU lacks AVX2, BMI2, FMA, MOVBE or F16C";
    return v3;
}

// The second build and the corpus folder; else why a test cannot run.
std::string v3_and_corpus_or_why_not(const OpenzlDecoding*& v3, std::string& corpus) {
    // An empty return means that both `v3` and `corpus` are set and the test can run. The build is
    // looked up first, so without one `corpus` is left as it was.
    std::string why;
    v3 = v3_or_skip_message(why);
    if (v3 == nullptr) return why;
    corpus = vorn::test::corpus_dir();
    return corpus.empty() ? "no corpus" : "";
}

TEST(OpenzlDispatch, BothBuildsDecodeEveryCorpusFrameAlike) {
    const OpenzlDecoding* v3 = nullptr;
    std::string corpus;
    if (const std::string why = v3_and_corpus_or_why_not(v3, corpus); !why.empty()) GTEST_SKIP() << why;
    std::size_t frames = 0;
    TempDir dir;
    for (const auto& raster : vorn::test::CORPUS_RASTERS) {
        // A raster that gdal_reads turns down is passed over, not failed. The frame total at the
        // end shows if too little was left to compare.
        if (!vorn::test::gdal_reads(raster)) continue;
        const std::string name = raster.name;
        // Small tiles give many frames and edge tiles; each profile its own graphs.
        for (const auto& [tile, profile] : {std::pair{"64", "default"}, std::pair{"256", "default"},
                                            std::pair{"256", "small"}, std::pair{"256", "fast"}}) {
            // Tile size and profile are part of the name, so the four packs of a raster do not
            // overwrite each other, as in cogeo.tif.64.default.tif.
            const std::string packed =
                dir.file(name + "." + tile + "." + profile + ".tif");
            const auto run = vorn_cli(dir, std::string("pack -q --tile-size ") + tile +
                                               " --profile " + profile + " " + corpus + "/" +
                                               name + " " + packed);
            ASSERT_EQ(run.status, 0) << name << ": " << run.err;
            frames += compare_frames(packed, *v3);
        }
    }
    // Guards against a pass that compared next to nothing. A 512 x 512 raster is cut into 64 tiles
    // at size 64 but only 4 at size 256, so the small size brings in the bulk of the frames.
    EXPECT_GT(frames, 1000u);
}

// These files come from the test data folder, so only the second build is required, not the
// corpus. Each file has to yield at least one compared frame.
TEST(OpenzlDispatch, BothBuildsDecodeTheEarlierPackersFilesAlike) {
    std::string why;
    const OpenzlDecoding* v3 = v3_or_skip_message(why);
    if (v3 == nullptr) GTEST_SKIP() << why;
    for (const char* name : {"legacy_u1.tif", "legacy_u2.tif", "legacy_f4.tif", "legacy_f8.tif"})
        EXPECT_GT(compare_frames(std::string(VORN_TEST_DATA) + "/legacy_packer/" + name, *v3), 0u)
            << name;
}

// Tiles of a corpus raster's first band, 256 x 256, as samples of a width.
std::vector<std::vector<std::byte>> corpus_tiles(const std::string& path, GDALDataType type) {
    // Drivers must be registered before Open. Calling this again for the next raster does no harm.
    GDALAllRegister();
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    std::vector<std::vector<std::byte>> tiles;
    if (!ds) return tiles;
    // Only whole tiles inside the raster are taken, row by row, and at most four. A 600 x 300
    // raster gives two, at x = 0 and x = 256; one under 256 on either side gives none.
    const int n = 256, w = GDALGetDataTypeSizeBytes(type);
    for (int y = 0; y + n <= ds->GetRasterYSize() && tiles.size() < 4; y += n)
        for (int x = 0; x + n <= ds->GetRasterXSize() && tiles.size() < 4; x += n) {
            std::vector<std::byte> t(std::size_t(n) * n * w);
            // GDAL converts the band's values to `type` while reading, which is how one raster
            // supplies each sample width. The two zeros ask for tightly packed samples. A tile
            // whose read fails is left out.
            if (ds->GetRasterBand(1)->RasterIO(GF_Read, x, y, n, n, t.data(), n, n, type, 0, 0,
                                               nullptr) == CE_None)
                tiles.push_back(std::move(t));
        }
    return tiles;
}

TEST(OpenzlDispatch, EveryGraphDecodesAlikeWithBothBuildsAtEveryWidth) {
    // Each graph forced on corpus tiles read as each sample width: the
    // baseline build and the x86-64-v3 build give back the samples.
    const OpenzlDecoding* v3 = nullptr;
    std::string corpus;
    if (const std::string why = v3_and_corpus_or_why_not(v3, corpus); !why.empty()) GTEST_SKIP() << why;
    std::size_t frames = 0;
    for (const GDALDataType type : {GDT_Byte, GDT_UInt16, GDT_Float32, GDT_Float64})
        for (const char* name : {"cogeo.tif", "shade.tif"}) {
            const std::size_t width = static_cast<std::size_t>(GDALGetDataTypeSizeBytes(type));
            for (const auto& tile : corpus_tiles(corpus + "/" + name, type))
                for (std::size_t g = 1; g < vorn::TILE_GRAPH_COUNT; ++g) {
                    const auto graph = static_cast<vorn::TileGraph>(g);
                    // This graph is tried on 1- and 2-byte samples only, so the Float32 and
                    // Float64 passes leave it out.
                    if (graph == vorn::TileGraph::delta_huffman && width > 2) continue;
                    SCOPED_TRACE(std::string(name) + ", " + vorn::tile_graph_name(graph) + ", width " +
                                 std::to_string(width));
                    vorn::TileCompressor compressor({.only = graph});
                    std::vector<std::byte> frame;
                    // The third argument counts samples, not bytes: a Float64 tile has 524288 / 8
                    // = 65536 of them, the same number as at the other widths.
                    const auto made = compressor.compress(tile.data(), width, tile.size() / width, frame, 256);
                    ASSERT_TRUE(made) << made.error();
                    // Both builds are held against the source samples, not against each other, so
                    // an error they share shows as well.
                    EXPECT_EQ(decode(vorn::openzl_baseline_decoding(), frame, tile.size()).bytes, tile);
                    EXPECT_EQ(decode(*v3, frame, tile.size()).bytes, tile);
                    ++frames;
                }
        }
    // At most 4 types x 2 rasters x 4 tiles = 32 tiles go in, so more than 100 frames means that
    // at least four graphs ran.
    EXPECT_GT(frames, 100u);
}

TEST(OpenzlDispatch, EveryProfilesFramesFromTheWritersOpenzlDecodeWithTheReadersBuilds) {
    // The writer compresses with a newer OpenZL than the reader decodes with:
    // each profile's frames (the small one's numeric selector takes a graph
    // the reader's release never writes) carry the reader's format version,
    // decode to the tile with the baseline build and the x86-64-v3 one where
    // there is one, and come out the same from a fresh compressor.
    const std::string corpus = vorn::test::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus";
    // Null is accepted here: without a second build the test still checks the format version, the
    // baseline decode and the repeat.
    const OpenzlDecoding* v3 = vorn::openzl_v3_decoding();
    std::size_t frames = 0;
    for (const GDALDataType type : {GDT_Byte, GDT_UInt16, GDT_Float32, GDT_Float64})
        for (const char* name : {"cogeo.tif", "shade.tif"}) {
            const std::size_t width = static_cast<std::size_t>(GDALGetDataTypeSizeBytes(type));
            for (const auto profile : {vorn::CompressionProfile::fast, vorn::CompressionProfile::default_,
                                       vorn::CompressionProfile::small}) {
                // One compressor serves all tiles of this raster and profile. State carried from
                // one tile to the next would show against the fresh compressor below.
                vorn::TileCompressor compressor({.profile = profile});
                for (const auto& tile : corpus_tiles(corpus + "/" + name, type)) {
                    SCOPED_TRACE(std::string(name) + ", " + vorn::profile_name(profile) + ", width " +
                                 std::to_string(width));
                    std::vector<std::byte> frame, again;
                    const auto made = compressor.compress(tile.data(), width, tile.size() / width, frame, 256);
                    ASSERT_TRUE(made) << made.error();
                    const auto format = ZL_getFormatVersionFromFrame(frame.data(), frame.size());
                    // ZL_validResult may only be asked of a report that holds no error, so this
                    // check has to stop the test.
                    ASSERT_FALSE(ZL_isError(format));
                    EXPECT_EQ(ZL_validResult(format), std::size_t(vorn::openzl_format_version()));
                    EXPECT_EQ(decode(vorn::openzl_baseline_decoding(), frame, tile.size()).bytes, tile);
                    if (v3 != nullptr) {
                        EXPECT_EQ(decode(*v3, frame, tile.size()).bytes, tile);
                    }
                    vorn::TileCompressor fresh({.profile = profile});
                    ASSERT_TRUE(fresh.compress(tile.data(), width, tile.size() / width, again, 256));
                    EXPECT_EQ(again, frame);
                    ++frames;
                }
            }
        }
    // The most possible is 32 tiles x 3 profiles = 96 frames, so over half of them must have been
    // checked.
    EXPECT_GT(frames, 50u);
}

TEST(OpenzlDispatch, TheEnvironmentForcesTheBaseline) {
    const OpenzlDecoding& base = vorn::openzl_baseline_decoding();
    // A copy of the baseline table under another name stands for the second build. Only the choice
    // is tested and nothing is decoded, so this runs on a CPU without AVX2 too.
    OpenzlDecoding v3 = base;
    v3.name = "x86-64-v3";
    // Unset, empty and "0" leave the faster build in place, while "1" and "yes" force the
    // baseline. With no second build the baseline is the answer either way. The value is passed as
    // an argument, so the process environment stays untouched.
    const struct {
        const char* env;
        bool has_v3;
        const char* expected;
    } cases[] = {
        {nullptr, true, "x86-64-v3"}, {"", true, "x86-64-v3"},    {"0", true, "x86-64-v3"},
        {"1", true, "baseline"},      {"yes", true, "baseline"}, {nullptr, false, "baseline"},
        {"0", false, "baseline"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(vorn::choose_openzl_decoding(c.env, c.has_v3 ? &v3 : nullptr).name, c.expected)
            << (c.env != nullptr ? c.env : "(unset)") << (c.has_v3 ? " with" : " without")
            << " a v3 build";
}

}  // namespace
