// The packer's per-tile graph choice: every graph and profile decodes
// through the reader's tile decoder for every sample width and tile shape,
// each tile keeps the frame that reads soonest at its profile's rate (noise
// the byte planes, a smooth field the differences), constant tiles take the
// constant graph, the stored-bytes checksum turns any damage into a read
// error, and files from the packer that used OpenZL's numeric selector alone
// still read identically.
#include "support/fixtures.hpp"
#include "support/mem_file.hpp"
#include "support/read_check.hpp"
#include "write/edge_fill.hpp"
#include "write/tile_codec.hpp"

#include <vorn/engine.hpp>

#include <cpl_error.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using vorn::CodecSettings;
using vorn::CompressionProfile;
using vorn::FrameChecksums;
using vorn::TileGraph;
using vorn::test::Bytes;

constexpr std::size_t TW = 64, TH = 48;
constexpr std::size_t WIDTHS[] = {1, 2, 4, 8};

// A tile like imagery: a gradient with a little noise; integers for 1 and 2
// byte samples, float and double for 4 and 8.
Bytes tile_of(std::size_t width) {
    Bytes out(TW * TH * width);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < TW * TH; ++i) {
        state = state * 1664525u + 1013904223u;
        const double v = 40 + 0.7 * double(i % TW) + 0.4 * double(i / TW) + double(state >> 29);
        std::byte* at = out.data() + i * width;
        if (width == 1) *reinterpret_cast<std::uint8_t*>(at) = static_cast<std::uint8_t>(v);
        if (width == 2) {
            const auto s = static_cast<std::uint16_t>(v * 97);
            std::memcpy(at, &s, 2);
        }
        if (width == 4) {
            const auto f = static_cast<float>(v * 0.01);
            std::memcpy(at, &f, 4);
        }
        if (width == 8) {
            const double d = std::sin(v) * 1e3;
            std::memcpy(at, &d, 8);
        }
    }
    return out;
}

struct Compressed {
    Bytes frame;
    TileGraph graph;
};

// Compresses a tile of rows of row_samples samples (TW unless given).
Compressed compress(const Bytes& tile, std::size_t width, const CodecSettings& settings,
                    std::size_t row_samples = TW) {
    vorn::TileCompressor compressor(settings);
    Compressed c;
    const auto graph = compressor.compress(tile.data(), width, tile.size() / width, c.frame, row_samples);
    if (!graph) throw std::runtime_error(graph.error());
    c.graph = *graph;
    return c;
}

// Decodes a frame through the reader's tile decoder; empty when it fails.
Bytes decode(const Bytes& frame, std::size_t width, std::uint16_t tw = TW, std::uint16_t th = TH) {
    vorn::test::MemFile mem("tile_graph.bin", frame);
    const vorn::TileSpec spec{tw, th, static_cast<std::uint8_t>(width), std::size_t{tw} * th * width};
    vorn::TileJob job;
    job.reader = mem.get();
    job.compressed_bytes = static_cast<std::uint32_t>(frame.size());
    Bytes out(spec.tile_bytes);
    job.direct_dst = out.data();
    CPLPushErrorHandler(CPLQuietErrorHandler);
    const bool ok = vorn::decode_tile(job, spec);
    CPLPopErrorHandler();
    return ok ? out : Bytes{};
}

TEST(TileGraphs, EveryGraphAndProfileDecodesThroughTheReaderAtEveryWidth) {
    const CompressionProfile profiles[] = {CompressionProfile::fast, CompressionProfile::default_,
                                           CompressionProfile::small};
    for (const std::size_t width : WIDTHS) {
        const Bytes tile = tile_of(width);
        std::vector<std::pair<std::string, CodecSettings>> cases;
        std::set<TileGraph> graphs{TileGraph::numeric};  // what earlier files hold
        for (const auto p : profiles)
            for (const auto g : vorn::candidate_graphs(p, width)) graphs.insert(g);
        for (const auto g : graphs) cases.push_back({vorn::tile_graph_name(g), {.only = g}});
        for (const auto p : profiles) {
            cases.push_back({vorn::profile_name(p), {.profile = p}});
            for (const auto sums : {FrameChecksums::none, FrameChecksums::content, FrameChecksums::both})
                cases.push_back({std::string(vorn::profile_name(p)) + ", checksums " +
                                     vorn::frame_checksums_name(sums),
                                 {.profile = p, .checksums = sums}});
        }
        for (const auto& [name, settings] : cases) {
            SCOPED_TRACE(name + ", width " + std::to_string(width));
            const Compressed c = compress(tile, width, settings);
            if (settings.only != TileGraph::count_) {
                EXPECT_EQ(c.graph, settings.only);
            }
            EXPECT_EQ(decode(c.frame, width), tile);
        }
    }
}

// Random bytes: no graph finds anything to remove.
Bytes noise_tile(std::size_t width, std::size_t samples = TW * TH) {
    Bytes out(samples * width);
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    for (auto& b : out) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        b = std::byte(state >> 56);
    }
    return out;
}

// A smooth UInt16 field with one bit of noise: its differences are tiny
// while its low byte plane looks random.
Bytes smooth_u16_tile() {
    Bytes out(TW * TH * 2);
    std::uint32_t state = 99;
    for (std::size_t i = 0; i < TW * TH; ++i) {
        state = state * 1664525u + 1013904223u;
        const double x = double(i % TW), y = double(i / TW);
        const auto v = static_cast<std::uint16_t>(20000 + 300 * std::sin(x / 17) * std::cos(y / 23) +
                                                  double(state >> 31));
        std::memcpy(out.data() + i * 2, &v, 2);
    }
    return out;
}

TEST(TileGraphs, EveryGraphRoundTripsBitExactlyAtEveryWidthAndTileShape) {
    // Noise holds every bit pattern (NaNs among floats); edge tiles are padded
    // as the writer pads them; odd shapes leave partial rows of byte planes.
    struct Shape {
        std::uint16_t tw, th, cols, rows;
    };
    const Shape shapes[] = {{TW, TH, TW, TH}, {TW, TH, 13, 5}, {TW, TH, 1, TH}, {1, 1, 1, 1}, {3, 7, 3, 7}};
    for (const std::size_t width : WIDTHS)
        for (std::size_t g = 1; g < vorn::TILE_GRAPH_COUNT; ++g)
            for (const Shape& s : shapes)
                for (const bool noisy : {false, true}) {
                    const auto graph = static_cast<TileGraph>(g);
                    // Huffman codes bytes and 2-byte samples only.
                    if (graph == TileGraph::delta_huffman && width > 2) continue;
                    const std::size_t samples = std::size_t{s.tw} * s.th;
                    Bytes tile = noisy ? noise_tile(width, samples) : tile_of(width);
                    tile.resize(samples * width);
                    vorn::fill_tile_edges(tile.data(), width, s.tw, s.th, s.cols, s.rows);
                    vorn::TileCompressor compressor({.only = graph});
                    Bytes frame;
                    const auto made = compressor.compress(tile.data(), width, samples, frame, s.tw);
                    SCOPED_TRACE(std::string(vorn::tile_graph_name(graph)) + ", width " +
                                 std::to_string(width) + ", " + std::to_string(s.tw) + "x" +
                                 std::to_string(s.th) + " with " + std::to_string(s.cols) + "x" +
                                 std::to_string(s.rows) + (noisy ? ", noise" : ""));
                    ASSERT_TRUE(made) << made.error();
                    EXPECT_EQ(*made, graph);
                    EXPECT_EQ(decode(frame, width, s.tw, s.th), tile);
                }
}

TEST(TileGraphs, EachTileKeepsTheFrameThatReadsSoonestWithinItsProfilesSizeAllowance) {
    // Among the frames at most the allowance larger than the smallest, the
    // choice is the one that reads soonest, unless a frame within the quick
    // allowance decodes in at most QUICK_SHARE of its time (where the frames
    // are not nearly empty): then the quickest of those. The small profile
    // keeps the smallest frame.
    for (const auto profile : {CompressionProfile::default_, CompressionProfile::small})
        for (const std::size_t width : WIDTHS)
            for (const bool noisy : {false, true}) {
                SCOPED_TRACE(std::string(vorn::profile_name(profile)) + ", width " +
                             std::to_string(width) + (noisy ? ", noise" : ""));
                const Bytes tile = noisy ? noise_tile(width) : tile_of(width);
                const Compressed chosen = compress(tile, width, {.profile = profile});
                const auto cost = [&](TileGraph g, std::size_t bytes) {
                    return vorn::read_cost(profile, g, width, bytes, tile.size());
                };
                const auto ns = [&](TileGraph g) { return vorn::decode_ns_per_byte(g, width); };
                std::vector<std::pair<TileGraph, std::size_t>> sizes;
                std::size_t smallest = SIZE_MAX;
                for (const TileGraph g : vorn::candidate_graphs(profile, width)) {
                    sizes.emplace_back(g, compress(tile, width, {.profile = profile, .only = g}).frame.size());
                    smallest = std::min(smallest, sizes.back().second);
                }
                const double largest = double(smallest) * (1 + vorn::size_allowance(profile));
                const double quick_largest =
                    double(smallest) * (1 + vorn::quick_allowance(profile, width));
                std::optional<std::pair<TileGraph, std::size_t>> soonest, quickest;
                for (const auto& entry : sizes) {
                    const auto& [g, size] = entry;
                    if (double(size) <= largest &&
                        (!soonest || cost(g, size) < cost(soonest->first, soonest->second)))
                        soonest = entry;
                    if (double(size) <= quick_largest && (!quickest || ns(g) < ns(quickest->first)))
                        quickest = entry;
                }
                ASSERT_TRUE(soonest && quickest);
                const bool quick = ns(quickest->first) <= vorn::QUICK_SHARE * ns(soonest->first) &&
                                   double(smallest) >= vorn::QUICK_FROM * double(tile.size());
                const auto& want = quick ? *quickest : *soonest;
                EXPECT_EQ(chosen.frame.size(), want.second) << vorn::tile_graph_name(chosen.graph);
                EXPECT_LE(double(chosen.frame.size()), quick ? quick_largest : largest);
                if (quick) {
                    EXPECT_EQ(ns(chosen.graph), ns(want.first)) << vorn::tile_graph_name(chosen.graph);
                } else {
                    EXPECT_EQ(cost(chosen.graph, chosen.frame.size()), cost(want.first, want.second))
                        << vorn::tile_graph_name(chosen.graph);
                }
                if (profile == CompressionProfile::small) {
                    EXPECT_EQ(chosen.frame.size(), smallest);
                }
            }
}

TEST(TileGraphs, TheDefaultSplitsNoiseIntoBytePlanesAndTakesDifferencesOfSmoothFields) {
    // Noise: differences win nothing, so the quickest graph to decode wins:
    // byte planes, or for 2-byte samples the planes of folded differences
    // with raw literals, which the decode cost table puts lower.
    for (const std::size_t width : {2u, 4u, 8u}) {
        SCOPED_TRACE(width);
        TileGraph quickest = TileGraph::split_zstd;
        for (const TileGraph g : vorn::candidate_graphs(CompressionProfile::default_, width))
            if (vorn::decode_ns_per_byte(g, width) < vorn::decode_ns_per_byte(quickest, width)) quickest = g;
        EXPECT_EQ(quickest, width == 2 ? TileGraph::delta_zigzag_split_zstd_raw : TileGraph::split_zstd);
        EXPECT_EQ(compress(noise_tile(width), width, {}).graph, quickest);
    }
    // A smooth field: differences are worth their decode time, and the
    // choice is far smaller than the byte planes alone.
    const Bytes smooth = smooth_u16_tile();
    const Compressed chosen = compress(smooth, 2, {});
    const auto planes = compress(smooth, 2, {.only = TileGraph::split_zstd}).frame.size();
    EXPECT_TRUE(chosen.graph == TileGraph::delta_split_zstd || chosen.graph == TileGraph::delta_zstd ||
                chosen.graph == TileGraph::delta_zigzag_split_zstd ||
                chosen.graph == TileGraph::delta_zigzag_split_zstd_raw)
        << vorn::tile_graph_name(chosen.graph);
    EXPECT_LT(double(chosen.frame.size()), 0.8 * double(planes));
}

TEST(TileGraphs, FastProfileKeepsZstdLiteralsRawForQuickerDecoding) {
    // Random 6-bit bytes: zstd finds no matches, so its frame is the literals
    // (differences of 6-bit bytes: about 7 bits of entropy each), which
    // Huffman coding shrinks and raw literals do not.
    Bytes tile(TW * TH);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (auto& b : tile) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        b = std::byte(state >> 58);
    }
    const Compressed fast = compress(tile, 1, {.profile = CompressionProfile::fast});
    const Compressed plain = compress(tile, 1, {.only = TileGraph::delta_zstd});
    EXPECT_EQ(fast.graph, TileGraph::delta_zstd);
    EXPECT_GT(double(fast.frame.size()), 0.98 * double(tile.size()));
    EXPECT_LT(double(plain.frame.size()), 0.92 * double(tile.size()));
    EXPECT_EQ(decode(fast.frame, 1), tile);
}

TEST(TileGraphs, FastProfileKeepsTheSmallerOfTwoGraphsForFloats) {
    // Reflectance made from 8-bit imagery (k / 255 for a smooth 8-bit k): few
    // values, whose differences spread over every byte plane while runs of
    // samples recur, so plain zstd wins; a
    // smooth field: folded differences in byte planes win. Either frame is
    // the smaller of the two, and decodes.
    Bytes few(TW * TH * 4), smooth(TW * TH * 4);
    for (std::size_t i = 0; i < TW * TH; ++i) {
        const double x = double(i % TW), y = double(i / TW);
        const float a = float(std::lround(100 + 60 * std::sin(x / 11) * std::cos(y / 13))) / 255.0f;
        const float b = 280.0f + 5.0f * std::sin(float(i % TW) / 9.0f) * std::cos(float(i / TW) / 7.0f);
        std::memcpy(few.data() + i * 4, &a, 4);
        std::memcpy(smooth.data() + i * 4, &b, 4);
    }
    for (const auto& [tile, want] : {std::pair{&few, TileGraph::zstd},
                                     std::pair{&smooth, TileGraph::delta_zigzag_split_zstd}}) {
        SCOPED_TRACE(vorn::tile_graph_name(want));
        const Compressed fast = compress(*tile, 4, {.profile = CompressionProfile::fast});
        EXPECT_EQ(fast.graph, want);
        for (const TileGraph g : vorn::candidate_graphs(CompressionProfile::fast, 4))
            EXPECT_LE(fast.frame.size(),
                      compress(*tile, 4, {.profile = CompressionProfile::fast, .only = g}).frame.size());
        EXPECT_EQ(decode(fast.frame, 4), *tile);
    }
}

TEST(TileGraphs, ConstantTilesTakeTheConstantGraph) {
    for (const std::size_t width : WIDTHS) {
        SCOPED_TRACE(width);
        Bytes tile(TW * TH * width);
        for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = std::byte(0xA0 + i % width);
        const Compressed c = compress(tile, width, {.profile = CompressionProfile::fast});
        EXPECT_EQ(c.graph, TileGraph::constant);
        EXPECT_LT(c.frame.size(), 64u);
        EXPECT_EQ(decode(c.frame, width), tile);
        // One differing sample, last in the tile, makes it a normal tile.
        tile[tile.size() - 1] ^= std::byte{1};
        EXPECT_NE(compress(tile, width, {}).graph, TileGraph::constant);
    }
}

TEST(TileGraphs, DamagedOrTruncatedFramesFailToDecode) {
    // The default frames carry a checksum of their stored bytes only; frames
    // with both checksums are what the earlier packer wrote. A flipped bit
    // anywhere, header and checksum included, or a cut frame is a read error.
    for (const auto sums : {FrameChecksums::compressed, FrameChecksums::both})
        for (const std::size_t width : WIDTHS) {
            SCOPED_TRACE(std::string(vorn::frame_checksums_name(sums)) + ", width " +
                         std::to_string(width));
            const Bytes tile = tile_of(width);
            const Bytes constant(tile.size(), std::byte{0x5A});
            for (const Bytes* samples : std::array{&tile, &constant}) {
                const Bytes frame = compress(*samples, width, {.checksums = sums}).frame;
                ASSERT_EQ(decode(frame, width), *samples);
                for (std::size_t at = 0; at < frame.size(); ++at)
                    for (const auto bit : {std::byte{0x01}, std::byte{0x10}, std::byte{0x80}}) {
                        Bytes damaged = frame;
                        damaged[at] ^= bit;
                        ASSERT_EQ(decode(damaged, width), Bytes{})
                            << "byte " << at << " of " << frame.size();
                    }
                for (std::size_t size = 0; size < frame.size(); ++size)
                    ASSERT_EQ(decode(Bytes(frame.begin(), frame.begin() + std::ptrdiff_t(size)), width),
                              Bytes{})
                        << "cut to " << size << " of " << frame.size();
            }
        }
}

TEST(TileGraphs, TheDefaultChecksumCostsFiveBytesAFrame) {
    // A checksum byte of the header and four of the frame; the decoded
    // samples' checksum, four more, only in frames asking for it.
    for (const std::size_t width : WIDTHS) {
        SCOPED_TRACE(width);
        const Bytes tile = tile_of(width);
        const auto size = [&](FrameChecksums sums) {
            return compress(tile, width, {.checksums = sums, .only = TileGraph::delta_zstd}).frame.size();
        };
        EXPECT_EQ(size(FrameChecksums::compressed), size(FrameChecksums::none) + 5);
        EXPECT_EQ(size(FrameChecksums::both), size(FrameChecksums::compressed) + 4);
    }
}

// The values the legacy fixtures were made from, sample (b, y, x).
double legacy_value(const std::string& type, int b, int y, int x) {
    if (type == "u1") return (b * 7 + y * 3 + x * 5 + (x * y) % 11) % 256;
    if (type == "u2") return ((b * 1000 + y * 40 + x) * 13) % 65536;
    return (b * 1000 + y * 40 + x) * 0.25 - 100;
}

Bytes read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    Bytes out(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

TEST(TileGraphs, FilesFromTheNumericOnlyPackerStillReadIdentically) {
    constexpr int W = 40, H = 30, B = 2;
    const int bands[] = {1, 2};
    for (const std::string type : {"u1", "u2", "f4", "f8"}) {
        SCOPED_TRACE(type);
        const std::string path = std::string(VORN_TEST_DATA) + "/legacy_packer/legacy_" + type + ".tif";
        const auto blob = vorn::build_blob_from_file(path.c_str());
        ASSERT_TRUE(blob) << blob.error();
        EXPECT_EQ(*blob, read_text(path + ".vornspec"));
        const auto header = vorn::test::header_of(*blob);
        const auto layout = vorn::test::layout_of("b y x", 1, B, H, W);
        Bytes got(std::size_t{B} * H * W * header.bytes_per_sample);
        const auto r = vorn::read_window(path.c_str(), header, bands, 0, H, 0, W, layout,
                                         got.data(), 1);
        ASSERT_TRUE(r) << r.error();
        std::size_t mismatches = 0;
        for (int b = 0, i = 0; b < B; ++b)
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x, ++i) {
                    const double v = legacy_value(type, b, y, x);
                    const std::byte* at = got.data() + i * header.bytes_per_sample;
                    double stored = 0;
                    if (type == "u1") stored = *reinterpret_cast<const std::uint8_t*>(at);
                    if (type == "u2") stored = *reinterpret_cast<const std::uint16_t*>(at);
                    if (type == "f4") stored = *reinterpret_cast<const float*>(at);
                    if (type == "f8") stored = *reinterpret_cast<const double*>(at);
                    mismatches += stored != v;
                }
        EXPECT_EQ(mismatches, 0u);
    }
}

TEST(TileGraphs, TheSurveyCountsGraphsAndChecksums) {
    // 40 x 30 pixels of 16 x 16 tiles: every tile of a constant image is
    // constant, edge tiles too, since their padding repeats the edge samples.
    vorn::test::TempDir dir;
    std::vector<float> flat(40 * 30 * 2, 7.5f);
    for (const bool checksums : {true, false}) {
        SCOPED_TRACE(checksums);
        const std::string path = dir.file("survey.tif");
        vorn::WriteOptions options{16, 16, 1};
        options.checksums = checksums;
        const vorn::RasterView view{flat.data(), 40, 30, 2, GDT_Float32};
        const auto blob = vorn::write_raster(path.c_str(), view, options);
        ASSERT_TRUE(blob) << blob.error();
        const auto header = vorn::test::header_of(*blob);
        const auto survey = vorn::survey_tile_codecs(path.c_str(), header);
        ASSERT_TRUE(survey) << survey.error();
        EXPECT_EQ(survey->unreadable, 0u);
        EXPECT_EQ(survey->with_checksums, checksums ? header.tile_count : 0u);
        EXPECT_EQ(survey->with_stored_checksum, checksums ? header.tile_count : 0u);
        EXPECT_EQ(survey->with_content_checksum, 0u);
        std::string graphs;
        for (const auto& [graph, tiles] : survey->graphs)
            graphs += graph + ": " + std::to_string(tiles) + "\n";
        EXPECT_EQ(graphs, "constant: " + std::to_string(header.tile_count) + "\n");
    }
}

// A 512 x 512 tile like imagery of a width: a smooth field with noise.
Bytes large_tile(std::size_t width, std::uint32_t seed) {
    constexpr std::size_t N = 512;
    Bytes out(N * N * width);
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < N * N; ++i) {
        state = state * 1664525u + 1013904223u;
        const double x = double(i % N), y = double(i / N);
        const double v = 100 + 60 * std::sin(x / 37 + seed) * std::cos(y / 51) + double(state >> 28);
        std::byte* at = out.data() + i * width;
        if (width == 1) *reinterpret_cast<std::uint8_t*>(at) = static_cast<std::uint8_t>(v);
        if (width == 2) {
            const auto u = static_cast<std::uint16_t>(v * 150);
            std::memcpy(at, &u, 2);
        }
        if (width == 4) {
            const auto f = static_cast<float>(std::round(v * 40) * 2.75e-5 - 0.2);
            std::memcpy(at, &f, 4);
        }
        if (width == 8) {
            const double d = v * 1e-3;
            std::memcpy(at, &d, 8);
        }
    }
    return out;
}

TEST(TileGraphs, ALargeTilesGraphIsChosenOnSamplesOfItsRowsNearTheWholeTilesChoice) {
    // The sampled choice decodes to the tile and is within a few percent of
    // the choice made on the whole tile; a tile whose sampled rows are empty
    // while rows between them are not (a feature the sample misses) gets the
    // whole tile's choice itself.
    for (const std::size_t width : WIDTHS) {
        SCOPED_TRACE(width);
        const Bytes tile = large_tile(width, 7);
        const Compressed sampled = compress(tile, width, {}, 512);
        const Compressed whole = compress(tile, width, {.sampled_choice = false}, 512);
        EXPECT_EQ(decode(sampled.frame, width, 512, 512), tile);
        EXPECT_LE(double(sampled.frame.size()), 1.05 * double(whole.frame.size()));

        Bytes sparse(tile.size(), std::byte{0});
        const std::size_t row_bytes = 512 * width;
        for (std::size_t y = 20; y < 60; ++y)  // between the first sampled blocks
            std::memcpy(sparse.data() + y * row_bytes, tile.data() + y * row_bytes, row_bytes);
        const Compressed missed = compress(sparse, width, {}, 512);
        const Compressed seen = compress(sparse, width, {.sampled_choice = false}, 512);
        EXPECT_EQ(missed.graph, seen.graph) << vorn::tile_graph_name(missed.graph);
        EXPECT_EQ(missed.frame, seen.frame);
        EXPECT_EQ(decode(missed.frame, width, 512, 512), sparse);
    }
}

TEST(TileGraphs, TheSameRasterPacksToTheSameFileWhateverTheThreadCount) {
    // The graph of each tile depends on its samples alone: not on which
    // thread compressed it, nor on what that thread compressed before.
    constexpr std::uint32_t W = 1536, H = 1024;
    for (const GDALDataType type : {GDT_Byte, GDT_UInt16, GDT_Float32}) {
        SCOPED_TRACE(GDALGetDataTypeName(type));
        const std::size_t width = static_cast<std::size_t>(GDALGetDataTypeSizeBytes(type));
        Bytes raster;
        for (std::uint32_t b = 0; b < 2; ++b) {
            // 512-pixel tiles of different fields side by side, band by band.
            for (std::uint32_t ty = 0; ty < H / 512; ++ty) {
                Bytes strip(512 * W * width);
                for (std::uint32_t tx = 0; tx < W / 512; ++tx) {
                    const Bytes t = large_tile(width, 11 * b + 5 * ty + tx);
                    for (std::size_t y = 0; y < 512; ++y)
                        std::memcpy(strip.data() + (y * W + tx * 512) * width,
                                    t.data() + y * 512 * width, 512 * width);
                }
                raster.insert(raster.end(), strip.begin(), strip.end());
            }
        }
        vorn::test::TempDir dir;
        std::vector<Bytes> files;
        for (const int threads : {1, 2, 5}) {
            const std::string path = dir.file("threads" + std::to_string(threads) + ".tif");
            const vorn::RasterView view{raster.data(), W, H, 2, type};
            const auto blob = vorn::write_raster(path.c_str(), view, {512, 512, threads});
            ASSERT_TRUE(blob) << blob.error();
            files.push_back(read_text(path));
        }
        EXPECT_EQ(files[0], files[1]);
        EXPECT_EQ(files[0], files[2]);
    }
}

}  // namespace
