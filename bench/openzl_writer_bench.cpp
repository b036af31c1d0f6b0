// The writer's OpenZL release against the other one pinned beside it, over
// the corpus rasters, side by side in one run: every graph of the graph
// table forced on every tile, and the profiles' own choices; per raster and
// graph the frames' size, the compress time (one thread's CPU time), the
// decode time of each release's frames with the reader's OpenZL (one
// thread), and whether every frame decodes to the tile's bytes with each
// OpenZL build the reader has (baseline, and x86-64-v3 where there is one).
// Ratios are the newer release's over the older's.
// Usage: openzl_writer_bench [--corpus DIR] [--tile 512] [--reps 3] [--only NAME]
#include "bench_support.hpp"
#include "other_openzl/codec.hpp"
#include "read/openzl_decoding.hpp"
#include "write/edge_fill.hpp"
#include "write/tile_codec.hpp"

#include <vorn/vorn.hpp>

#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using vorn::bench::Bytes;

// Holds tile x tile samples whatever its place in the raster: a tile cut by the right or bottom
// border is padded to full size, so tiles of one raster are all equally long.
struct Tile {
    Bytes bytes;
    std::size_t row_samples = 0;  // 0: an edge tile, chosen on the whole tile
};

// Tiles of all bands in one list, band after band and row by row within a band. One sample width
// holds for the whole raster.
struct Raster {
    std::string name;
    std::size_t width_bytes = 0;
    std::vector<Tile> tiles;
};

// Returns false for a raster the benchmark cannot take: it does not open, has no bands, is
// complex, or has an unsupported sample width. After a failed read r may already hold tiles of
// earlier bands, so r must not be used on false.
bool load(const std::string& path, int tile, Raster& r) {
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!ds || ds->GetRasterCount() == 0) return false;
    // The first band's type stands for the whole raster; RasterIO converts any band of another
    // type to it while reading.
    const GDALDataType type = ds->GetRasterBand(1)->GetRasterDataType();
    if (GDALDataTypeIsComplex(type) || !vorn::numeric_width_supported(GDALGetDataTypeSizeBytes(type)))
        return false;
    r.name = std::filesystem::path(path).filename().string();
    r.width_bytes = static_cast<std::size_t>(GDALGetDataTypeSizeBytes(type));
    const int w = ds->GetRasterXSize(), h = ds->GetRasterYSize();
    const std::size_t s = r.width_bytes;
    // The size_t factor comes first so that the product is not computed in int, which a large
    // raster would overflow. The buffer is reused for each band.
    Bytes band(std::size_t(w) * h * s);
    for (int b = 1; b <= ds->GetRasterCount(); ++b) {
        if (ds->GetRasterBand(b)->RasterIO(GF_Read, 0, 0, w, h, band.data(), w, h, type, 0, 0,
                                           nullptr) != CE_None)
            return false;
        for (int ty = 0; ty < h; ty += tile)
            for (int tx = 0; tx < w; tx += tile) {
                Tile t;
                t.bytes.resize(std::size_t(tile) * tile * s);
                // The part of the tile that lies inside the raster. With a width of 1300 and tiles
                // of 512, the third column starts at 1024 and has min(512, 276) = 276 columns, so
                // its row_samples becomes 0.
                const int rows = std::min(tile, h - ty), cols = std::min(tile, w - tx);
                t.row_samples = rows == tile && cols == tile ? std::size_t(tile) : 0;
                // Copied row by row because the strides differ: a row is tile samples long in the
                // tile but w samples long in the band.
                for (int y = 0; y < rows; ++y)
                    std::memcpy(t.bytes.data() + std::size_t(y) * tile * s,
                                band.data() + (std::size_t(ty + y) * w + tx) * s, std::size_t(cols) * s);
                // The padding is compressed along with the samples and compared after decoding, so
                // it has to be set before the tile is stored.
                vorn::fill_tile_edges(t.bytes.data(), s, tile, tile, cols, rows);
                r.tiles.push_back(std::move(t));
            }
    }
    return true;
}

using vorn::bench::cpu_seconds;

// One release's frames of a raster's tiles; empty when the graph cannot take them.
struct Frames {
    // frames[i] is the frame of the raster's tiles[i]; the decode check relies on this order.
    std::vector<Bytes> frames;
    std::uint64_t bytes = 0;
    std::map<int, int> graphs;  // graph -> tiles
};

// Compresses every tile with compress(tile, out) -> graph (-1: failed).
Frames pack(const Raster& r, const std::function<int(const Tile&, Bytes&)>& compress) {
    // One tile that fails discards the whole result, since sizes and times are comparable only
    // when both releases packed the same tiles. The caller recognises this by the empty frame
    // list.
    Frames f;
    for (const Tile& t : r.tiles) {
        Bytes out;
        const int g = compress(t, out);
        if (g < 0) return {};
        ++f.graphs[g];
        f.bytes += out.size();
        f.frames.push_back(std::move(out));
    }
    return f;
}

// Whether every frame decodes to its tile with this OpenZL build.
bool decodes_alike(const Raster& r, const Frames& f, const vorn::OpenzlDecoding& zl) {
    // A context of its own for each call, as it has to come from the same build that decodes with
    // it.
    ZL_DCtx* dctx = zl.dctx_create();
    Bytes out;
    bool alike = true;
    for (std::size_t i = 0; i < f.frames.size() && alike; ++i) {
        const Bytes& tile = r.tiles[i].bytes;
        // The buffer is reused, so without the refill a frame that wrote nothing could pass on the
        // bytes left by an equal tile before it.
        out.assign(tile.size(), std::byte{0x5a});
        ZL_OutputInfo info{};
        const ZL_Report rep = zl.decompress_typed(dctx, &info, out.data(), out.size(), f.frames[i].data(),
                                                  f.frames[i].size());
        // The error test comes first because info counts only after a successful decode. Type,
        // width and size are checked as well as the bytes. A mismatch ends the loop through its
        // condition, not by a return, so the context is still freed.
        alike = !ZL_isError(rep) && info.type == ZL_Type_numeric && info.fixedWidth == r.width_bytes &&
                info.decompressedByteSize == tile.size() && out == tile;
    }
    zl.dctx_free(dctx);
    return alike;
}

// CPU seconds one thread takes to decode every frame, as the reader does.
double decode_time(const Raster& r, const Frames& f, const vorn::OpenzlDecoding& zl) {
    // Made on the first call and kept, so that creating the context is not part of any measured
    // time. It belongs to the build passed in that first call, so every call must pass the same
    // one.
    static ZL_DCtx* dctx = [&] {
        ZL_DCtx* d = zl.dctx_create();
        (void)zl.dctx_set_stream_arena(d, ZL_DataArenaType_stack);
        return d;
    }();
    // One buffer fits every frame because all tiles of a raster have the same size. The raster
    // must have at least one tile.
    Bytes out(r.tiles.front().bytes.size());
    return cpu_seconds([&] {
        // Results are ignored here to keep checks out of the timing; decodes_alike does the
        // verifying.
        for (const Bytes& frame : f.frames) {
            ZL_OutputInfo info{};
            (void)zl.decompress_typed(dctx, &info, out.data(), out.size(), frame.data(), frame.size());
        }
    });
}

// Averages ratios through their logarithms, so that opposite changes cancel: 0.5 and 2 give
// exp((-0.693 + 0.693) / 2) = 1. Zero, negative, infinite and NaN ratios are left out, and with
// none added the value is 0.
struct Geomean {
    double log_sum = 0;
    int n = 0;
    void add(double v) {
        if (v > 0 && std::isfinite(v)) {
            log_sum += std::log(v);
            ++n;
        }
    }
    double value() const { return n ? std::exp(log_sum / n) : 0; }
};

}  // namespace

int main(int argc, char** argv) {
    std::string corpus = VORN_CORPUS_DIR, only;
    int tile = 512, reps = 3;
    // Options are read as name and value pairs. An unknown name is skipped with its value, and a
    // last option without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--corpus") corpus = argv[i + 1];
        if (a == "--tile") tile = std::atoi(argv[i + 1]);
        if (a == "--reps") reps = std::atoi(argv[i + 1]);
        if (a == "--only") only = argv[i + 1];
    }
    GDALAllRegister();
    CPLPushErrorHandler(CPLQuietErrorHandler);
    const char* mine = vorn::compressor_openzl_version();
    const char* other = other_openzl::version();
    // Ratios put the newer release over the older.
    const bool mine_newer = std::strcmp(mine, other) > 0;
    const char* newer = mine_newer ? mine : other;
    const char* older = mine_newer ? other : mine;
    const vorn::OpenzlDecoding& reader = vorn::openzl_decoding();
    // Null where this machine or build has no such decoder; the checks below then leave it out.
    const vorn::OpenzlDecoding* v3 = vorn::openzl_v3_decoding();
    std::printf("writer OpenZL %s against %s, decoded by the reader's OpenZL (%s build), tiles of %d, "
                "one thread, fastest of %d\n",
                mine, other, reader.name, tile, reps);
    std::printf("%-26s %-18s %12s %12s %7s %7s %7s  %s\n", "raster", "graph", older, newer, "size",
                "pack", "decode", "decodes alike (baseline, v3)");

    std::vector<std::string> paths;
    for (const auto& e : std::filesystem::directory_iterator(corpus)) paths.push_back(e.path().string());
    // Directory iteration has no defined order; sorting keeps the rows the same from run to run.
    std::sort(paths.begin(), paths.end());
    std::map<std::string, Geomean> size_by_graph, pack_by_graph, decode_by_graph;
    bool all_alike = true;
    for (const std::string& path : paths) {
        Raster r;
        // The name filter looks at the whole path, directories included, and runs before load so
        // that excluded rasters are never read.
        if (!path.ends_with(".md") && (only.empty() || path.find(only) != std::string::npos) &&
            load(path, tile, r) && !r.tiles.empty()) {
            // Every graph of the table but constant (found by a scan), then the profiles' choices.
            std::vector<std::pair<std::string, std::pair<int, int>>> runs;  // name, (profile, only)
            for (std::size_t g = 1; g < vorn::TILE_GRAPH_COUNT; ++g) {
                const auto graph = static_cast<vorn::TileGraph>(g);
                if (graph == vorn::TileGraph::delta_huffman && r.width_bytes > 2) continue;
                runs.push_back({vorn::tile_graph_name(graph), {1, int(g)}});
            }
            // The graph count is one past the last graph, so as the "only" value it forces none
            // and leaves the choice to the profile.
            for (int p = 0; p < 3; ++p)
                runs.push_back({std::string("profile ") + vorn::profile_name(vorn::CompressionProfile(p)),
                                {p, int(vorn::TILE_GRAPH_COUNT)}});
            for (const auto& [name, how] : runs) {
                vorn::TileCompressor a({.profile = vorn::CompressionProfile(how.first),
                                        .only = vorn::TileGraph(how.second)});
                other_openzl::Compressor b(how.first, how.second);
                // Filled again by each repetition, so after the timing they hold the last
                // repetition's frames, which the decode runs and size columns use.
                Frames fa, fb;
                std::string error;
                const auto pack_a = [&] {
                    return cpu_seconds([&] {
                        fa = pack(r, [&](const Tile& t, Bytes& out) {
                            // The compressor takes a count of samples, not bytes: a 512 x 512 tile
                            // of 2-byte samples has 524288 / 2 = 262144. An empty result becomes
                            // pack's -1.
                            const auto g = a.compress(t.bytes.data(), r.width_bytes,
                                                      t.bytes.size() / r.width_bytes, out, t.row_samples);
                            return g ? int(*g) : -1;
                        });
                    });
                };
                const auto pack_b = [&] {
                    return cpu_seconds([&] {
                        fb = pack(r, [&](const Tile& t, Bytes& out) {
                            return b.compress(t.bytes.data(), r.width_bytes, t.bytes.size() / r.width_bytes,
                                              out, t.row_samples, error);
                        });
                    });
                };
                const auto pack_t = vorn::bench::side_by_side(reps, {pack_a, pack_b}, true);
                // If either release cannot take the graph for some tile, the raster gets no row
                // for it and adds nothing to the means or the verdict.
                if (fa.frames.empty() || fb.frames.empty()) continue;
                // Both sets of frames go through the same decoder, so a difference in time comes
                // from the frames themselves.
                const auto dec_t = vorn::bench::side_by_side(
                    reps, {[&] { return decode_time(r, fa, reader); },
                           [&] { return decode_time(r, fb, reader); }},
                    true);
                bool alike = true;
                std::string alike_text;
                for (const Frames* f : {&fa, &fb}) {
                    const bool base = decodes_alike(r, *f, vorn::openzl_baseline_decoding());
                    // A missing v3 build counts as passed here, and its yes or NO is left out of
                    // the text.
                    const bool fast = v3 == nullptr || decodes_alike(r, *f, *v3);
                    alike = alike && base && fast;
                    alike_text += std::string(f == &fa ? mine : other) + ": " + (base ? "yes" : "NO") +
                                  (v3 ? (fast ? " yes" : " NO") : "") + (f == &fa ? "; " : "");
                }
                all_alike = all_alike && alike;
                // Turns the (mine, other) order of the measurements into (older, newer). Ratios
                // below 1 then favour the newer release: 90 bytes over 100 gives 0.900.
                const Frames& fo = mine_newer ? fb : fa;
                const Frames& fn = mine_newer ? fa : fb;
                const double po = mine_newer ? pack_t[1] : pack_t[0], pn = mine_newer ? pack_t[0] : pack_t[1];
                const double dn = mine_newer ? dec_t[0] : dec_t[1], d_o = mine_newer ? dec_t[1] : dec_t[0];
                const double size = double(fn.bytes) / double(fo.bytes);
                std::printf("%-26s %-18s %12llu %12llu %7.3f %7.3f %7.3f  %s\n", r.name.c_str(), name.c_str(),
                            static_cast<unsigned long long>(fo.bytes), static_cast<unsigned long long>(fn.bytes),
                            size, pn / po, dn / d_o, alike_text.c_str());
                // Each raster adds one ratio per graph, so a large raster weighs no more than a
                // small one.
                size_by_graph[name].add(size);
                pack_by_graph[name].add(pn / po);
                decode_by_graph[name].add(dn / d_o);
            }
        }
    }
    std::printf("\ngeometric means over the rasters (%s over %s)\n%-18s %7s %7s %7s\n", newer, older, "graph",
                "size", "pack", "decode");
    // The three maps are filled together and share their keys, so the lookups by name find an
    // existing entry.
    for (const auto& [name, g] : size_by_graph)
        std::printf("%-18s %7.3f %7.3f %7.3f\n", name.c_str(), g.value(), pack_by_graph[name].value(),
                    decode_by_graph[name].value());
    std::printf("every frame decodes to its tile with every build: %s\n", all_alike ? "yes" : "NO");
    // A single frame that decodes differently makes the exit status 1, so a calling script can
    // notice it.
    return all_alike ? 0 : 1;
}
