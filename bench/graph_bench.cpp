// The packer's graph choice over real rasters and two synthetic fields, per
// tile size and profile, measured side by side in one run:
//   size     file size relative to GDAL GTiff ZSTD level 9 with predictor 2
//            (3 for floats), tiled alike, BAND and PIXEL interleave;
//   decode   tile decode speed relative to frames of the earlier packer
//            (OpenZL's numeric selector for every tile), one thread, in the
//            thread's CPU time;
//   pack     compression speed on one thread, MB/s of raw samples per second
//            of the thread's CPU time (a shared machine's load left out);
// the default profile against the same choice made on whole tiles (it
// chooses on samples of their rows) and against the earlier default's choice (smallest frame,
// a graph slower to decode only when 3% smaller, without the byte-plane
// graph), emulated here from each graph's frames; then geometric means, and
// the cost of frame checksums.
// Usage: graph_bench [--corpus DIR] [--reps N] [--tiles 256,512] [--per-graph yes]
//   --per-graph yes  also each graph alone on every tile: size, decode and
//                    pack speed, and at the end each graph's decode
//                    nanoseconds per raw byte and size per sample width (the
//                    table behind vorn::decode_ns_per_byte)
//   --only NAME      only the rasters whose name contains NAME
//   --dispatch yes   only the decoders: per raster, the decode speed of the
//                    x86-64-v3 OpenZL build against the baseline build, on
//                    the default profile's and the earlier packer's frames
// The decode column uses the decoder the reader picks for this CPU.
#include "bench_support.hpp"
#include "read/openzl_decoding.hpp"
#include "write/edge_fill.hpp"
#include "write/tile_codec.hpp"

#include <vorn/vorn.hpp>

#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>

#include <algorithm>
#include <chrono>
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
using vorn::CodecSettings;
using vorn::CompressionProfile;
using vorn::FrameChecksums;
using vorn::bench::side_by_side;

// All bands share one type, and samples holds width * height * bands * sample_bytes() bytes.
// synthetic fills the members by position, so their order matters.
struct Raster {
    std::string name;
    GDALDataType type = GDT_Unknown;
    int width = 0, height = 0, bands = 0;
    Bytes samples;  // band-sequential
    std::size_t sample_bytes() const { return static_cast<std::size_t>(GDALGetDataTypeSizeBytes(type)); }
};

// False means the raster is to be left out: it did not open, has no bands, is complex or could not
// be read. The name is set as soon as the file opens, and r may be partly filled on failure.
bool load(const std::string& path, Raster& r) {
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!ds || ds->GetRasterCount() == 0) return false;
    r.name = std::filesystem::path(path).filename().string();
    // The first band's type stands for all; RasterIO converts bands of another type to it while
    // reading.
    r.type = ds->GetRasterBand(1)->GetRasterDataType();
    if (GDALDataTypeIsComplex(r.type)) return false;
    r.width = ds->GetRasterXSize();
    r.height = ds->GetRasterYSize();
    r.bands = ds->GetRasterCount();
    // The type has to be set before this, since sample_bytes depends on it. Starting from size_t
    // keeps large rasters from overflowing int.
    r.samples.resize(std::size_t(r.width) * r.height * r.bands * r.sample_bytes());
    return ds->RasterIO(GF_Read, 0, 0, r.width, r.height, r.samples.data(), r.width, r.height,
                        r.type, r.bands, nullptr, 0, 0, 0, nullptr) == CE_None;
}

// Two fields no camera made: a smooth UInt16 field with sensor noise, and a
// Float32 field like a model's temperature output.
std::vector<Raster> synthetic() {
    // One N serves both fields because they are filled in the same loops from one noise sequence.
    constexpr int N = 1024;
    Raster u16{"synthetic_u16", GDT_UInt16, N, N, 3, {}};
    Raster f32{"synthetic_f32", GDT_Float32, N, N, 1, {}};
    u16.samples.resize(std::size_t(N) * N * 3 * 2);
    f32.samples.resize(std::size_t(N) * N * 4);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto* u = reinterpret_cast<std::uint16_t*>(u16.samples.data());
    auto* f = reinterpret_cast<float*>(f32.samples.data());
    for (int b = 0; b < 3; ++b)
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                // With noise of -256 to 255 added below, samples stay between 14744 and 45255, so
                // the cast to UInt16 never wraps.
                const double smooth = 15000 * std::sin(x * 0.003 + b) * std::cos(y * 0.002 - b);
                *u++ = static_cast<std::uint16_t>(30000 + smooth + double(state >> 55) - 256);
                // The Float32 field has a single band, so it is filled during the first pass only;
                // without the test, f would run past its buffer. Its noise is 0 to 15 hundredths
                // on top of 276.15 to 300.15.
                if (b == 0)
                    *f++ = static_cast<float>(288.15 + 12 * std::sin(x * 0.004) * std::cos(y * 0.006) +
                                              0.01 * double(state >> 60));
            }
    return {u16, f32};
}

// VSIStatL also sees GDAL's in-memory files, which the standard file functions would not. A file
// that cannot be found counts as 0 bytes.
std::uint64_t file_size(const std::string& path) {
    VSIStatBufL st;
    return VSIStatL(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// file - tiles is what GTiff spends outside its tile data; main prints it next to the writer's own
// bytes before the first tile.
struct GtiffSize {
    std::uint64_t file = 0;
    std::uint64_t tiles = 0;  // the tiles' bytes alone
};

// The raster is written to memory, measured as a whole, then reopened to add up its blocks. Both
// sizes are 0 when GDAL cannot create or write the file.
GtiffSize gtiff_size(const Raster& r, int tile, const char* interleave) {
    const std::string path = "/vsimem/graph_bench_gtiff.tif";
    const bool is_float = r.type == GDT_Float32 || r.type == GDT_Float64;
    CPLStringList o;
    for (const std::string& s :
         {std::string("TILED=YES"), "BLOCKXSIZE=" + std::to_string(tile),
          "BLOCKYSIZE=" + std::to_string(tile), std::string("INTERLEAVE=") + interleave,
          std::string("BIGTIFF=YES"), std::string("COMPRESS=ZSTD"), std::string("ZSTD_LEVEL=9"),
          std::string("PREDICTOR=") + (is_float ? "3" : "2")})
        o.AddString(s.c_str());
    {
        // The dataset lives in its own block so that it is closed before the file is measured;
        // until then GDAL may still hold blocks and the directory back.
        GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
        GDALDatasetUniquePtr ds(gtiff->Create(path.c_str(), r.width, r.height, r.bands, r.type, o.List()));
        // RasterIO takes a non-const buffer for both directions, though a write only reads from
        // it, hence the const_cast.
        if (!ds || ds->RasterIO(GF_Write, 0, 0, r.width, r.height, const_cast<std::byte*>(r.samples.data()),
                                r.width, r.height, r.type, r.bands, nullptr, 0, 0, 0, nullptr) != CE_None)
            return {};
    }
    GtiffSize size{file_size(path), 0};
    {
        GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
        // With PIXEL interleave one block holds all bands, so asking every band would count the
        // same bytes once per band. With BAND each band has blocks of its own.
        const int bands = std::string(interleave) == "BAND" ? r.bands : 1;
        for (int b = 1; ds && b <= bands; ++b)
            for (int y = 0; y < (r.height + tile - 1) / tile; ++y)
                for (int x = 0; x < (r.width + tile - 1) / tile; ++x) {
                    // GTiff reports a block's stored size under a key of column, then row:
                    // BLOCK_SIZE_2_0 is the third block of the first row. A block without an entry
                    // adds nothing.
                    const std::string key = "BLOCK_SIZE_" + std::to_string(x) + "_" + std::to_string(y);
                    const char* v = ds->GetRasterBand(b)->GetMetadataItem(key.c_str(), "TIFF");
                    size.tiles += v != nullptr ? std::strtoull(v, nullptr, 10) : 0;
                }
    }
    // The same path is used by every call, and an in-memory file keeps its memory until it is
    // unlinked.
    VSIUnlink(path.c_str());
    return size;
}

// A tile's samples and, as the writer hands them to the compressor, the
// samples of one of its rows (0 for an edge tile: chosen on the whole tile).
struct Tile : Bytes {
    std::size_t row_samples = 0;
};

// Tiles in blob order, edge tiles filled as the writer fills them, or with
// zeros as the earlier packer did.
std::vector<Tile> cut_tiles(const Raster& r, int tile, bool zero_edges = false) {
    const std::size_t s = r.sample_bytes();
    std::vector<Tile> tiles;
    for (int ty = 0; ty < r.height; ty += tile)
        for (int tx = 0; tx < r.width; tx += tile)
            for (int b = 0; b < r.bands; ++b) {
                Tile t;
                t.resize(std::size_t(tile) * tile * s);
                const int rows = std::min(tile, r.height - ty), cols = std::min(tile, r.width - tx);
                t.row_samples = rows == tile && cols == tile ? std::size_t(tile) : 0;
                for (int y = 0; y < rows; ++y)
                    std::memcpy(t.data() + std::size_t(y) * tile * s,
                                r.samples.data() + ((std::size_t(b) * r.height + ty + y) * r.width + tx) * s,
                                std::size_t(cols) * s);
                if (!zero_edges) vorn::fill_tile_edges(t.data(), s, tile, tile, cols, rows);
                tiles.push_back(std::move(t));
            }
    return tiles;
}

// frames[i] belongs to tile i of the list that was compressed. An empty frames marks a graph that
// cannot take the sample width; graph_of stays empty in the result of earlier_default.
struct Frames {
    std::vector<Bytes> frames;
    std::vector<vorn::TileGraph> graph_of;  // per frame
    std::uint64_t bytes = 0;
    std::map<std::string, int> graphs;
    std::map<std::string, std::uint64_t> graph_bytes;
};

Frames compress_all(const std::vector<Tile>& tiles, std::size_t width, const CodecSettings& settings) {
    vorn::TileCompressor compressor(settings);
    Frames f;
    for (const auto& t : tiles) {
        Bytes out;
        const auto g = compressor.compress(t.data(), width, t.size() / width, out, t.row_samples);
        if (!g && settings.only != vorn::TileGraph::count_) return {};  // graph unfit for the width
        if (!g) {
            std::fprintf(stderr, "compression failed: %s\n", g.error().c_str());
            std::exit(1);
        }
        ++f.graphs[vorn::tile_graph_name(*g)];
        f.graph_bytes[vorn::tile_graph_name(*g)] += out.size();
        f.bytes += out.size();
        f.frames.push_back(std::move(out));
        f.graph_of.push_back(*g);
    }
    return f;
}

// The earlier default profile's choice per tile, from its candidates' frames.
Frames earlier_default(const std::vector<Tile>& tiles, std::size_t width) {
    using enum vorn::TileGraph;
    const std::vector<vorn::TileGraph> set =
        width == 1 ? std::vector{zstd, delta_huffman, delta_zstd}
                   : width == 2 ? std::vector{numeric, delta_split_zstd, delta_zstd}
                                : std::vector{numeric, delta_split_zstd, delta_zstd, delta_field_lz};
    std::vector<Frames> each;
    for (const auto g : set) each.push_back(compress_all(tiles, width, {.only = g}));
    const Frames chosen = compress_all(tiles, width, {});
    Frames f;
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        std::size_t best = 0;
        for (std::size_t g = 1; g < set.size(); ++g)
            if (!each[g].frames.empty() && double(each[g].frames[t].size()) < double(each[best].frames[t].size()) * 0.97) best = g;
        const bool flat = chosen.graph_of[t] == constant;  // found by a scan, as before
        const Bytes& frame = flat ? chosen.frames[t] : each[best].frames[t];
        const std::string name = vorn::tile_graph_name(flat ? constant : set[best]);
        ++f.graphs[name];
        f.graph_bytes[name] += frame.size();
        f.bytes += frame.size();
        f.frames.push_back(frame);
    }
    return f;
}

// Each frame overwrites the one before in tile, which must hold a full decoded tile. The pixels
// are not compared with the source; only a decoding error stops the run.
void decode_pass(const Frames& f, Bytes& tile, const vorn::OpenzlDecoding& zl, ZL_DCtx* dctx) {
    for (const auto& frame : f.frames) {
        ZL_OutputInfo info{};
        if (ZL_isError(zl.decompress_typed(dctx, &info, tile.data(), tile.size(), frame.data(),
                                           frame.size()))) {
            std::fprintf(stderr, "decode failed\n");
            std::exit(1);
        }
    }
}

using vorn::bench::cpu_seconds;

// One context per OpenZL build, kept for the whole run as the reader's threads keep theirs.
ZL_DCtx* context_of(const vorn::OpenzlDecoding& zl) {
    // The map has no lock, so this may be called from one thread only. Contexts are kept until the
    // process ends, which keeps their creation out of all but the first timing, and that falls in
    // a warm-up run.
    static std::map<const vorn::OpenzlDecoding*, ZL_DCtx*> contexts;
    // A reference to the map's slot, created as null on first use, so the assignment below stores
    // the new context for later calls.
    ZL_DCtx*& d = contexts[&zl];
    if (d == nullptr) {
        d = zl.dctx_create();
        (void)zl.dctx_set_stream_arena(d, ZL_DataArenaType_stack);
    }
    return d;
}

// Decodes every frame as the reader does: one context, one tile buffer;
// repeated for at least 30 ms so that small rasters time reliably. Seconds
// of the thread's CPU time per pass, so that a shared machine's load counts
// less.
double decode_all(const Frames& f, Bytes& tile,
                  const vorn::OpenzlDecoding& zl = vorn::openzl_decoding()) {
    ZL_DCtx* dctx = context_of(zl);
    int passes = 0;
    double spent = 0;
    // At least one pass runs, and the last one is finished rather than cut off: passes of 7 ms
    // stop after five, at 35 ms, and the result is still 7 ms.
    while (spent < 0.03) {
        spent += cpu_seconds([&] { decode_pass(f, tile, zl, dctx); });
        ++passes;
    }
    return spent / passes;
}

struct Geomean {
    double log_sum = 0;
    int n = 0;
    double low = 1e300, high = 0;
    void add(double v) {
        log_sum += std::log(v);
        ++n;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    double value() const { return n ? std::exp(log_sum / n) : 0; }
};

}  // namespace

int main(int argc, char** argv) {
    std::string corpus = VORN_CORPUS_DIR;
    int reps = 5;
    bool per_graph = false, dispatch_only = false;
    std::string only;
    std::vector<int> tile_sizes{256, 512};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--corpus") corpus = argv[i + 1];
        if (a == "--reps") reps = std::atoi(argv[i + 1]);
        if (a == "--only") only = argv[i + 1];
        if (a == "--per-graph") per_graph = std::string(argv[i + 1]) == "yes";
        if (a == "--dispatch") dispatch_only = std::string(argv[i + 1]) == "yes";
        if (a == "--tiles") {
            tile_sizes.clear();
            for (const char* p = argv[i + 1]; *p != '\0';) {
                tile_sizes.push_back(std::atoi(p));
                while (*p != '\0' && *p != ',') ++p;
                if (*p == ',') ++p;
            }
        }
    }
    GDALAllRegister();
    std::vector<Raster> rasters;
    std::vector<std::string> paths;
    if (std::filesystem::is_directory(corpus))
        for (const auto& e : std::filesystem::directory_iterator(corpus)) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
        Raster r;
        CPLPushErrorHandler(CPLQuietErrorHandler);  // GRIB's warnings about its band sizes
        const bool loaded = load(p, r);
        CPLPopErrorHandler();
        if (!only.empty() && r.name.find(only) == std::string::npos) continue;
        if (loaded && vorn::numeric_width_supported(r.sample_bytes()))
            rasters.push_back(std::move(r));
    }
    for (auto& r : synthetic())
        if (only.empty() || r.name.find(only) != std::string::npos) rasters.push_back(std::move(r));

    const CompressionProfile profiles[] = {CompressionProfile::fast, CompressionProfile::default_,
                                           CompressionProfile::small};
    const vorn::OpenzlDecoding& baseline = vorn::openzl_baseline_decoding();
    const vorn::OpenzlDecoding* v3 = vorn::openzl_v3_decoding();
    if (dispatch_only && v3 == nullptr) {
        std::fprintf(stderr, "no x86-64-v3 OpenZL: built without it, or this CPU lacks it\n");
        return 1;
    }
    for (const int tile : tile_sizes) {
        if (dispatch_only)
            std::printf("\n==== %d x %d tiles: decode speed of the x86-64-v3 build / the baseline "
                        "build, one thread (higher is faster)\n  %-28s %10s %10s\n",
                        tile, tile, "raster", "default", "earlier");
        else std::printf("\n==== %d x %d tiles; sizes relative to GTiff ZSTD 9 + predictor; decode and "
                    "pack on one thread\n", tile, tile);
        std::map<std::string, Geomean> means;
        struct Calibration {
            double seconds = 0, decoded = 0, stored = 0;
        };
        std::map<std::pair<std::size_t, std::string>, Calibration> calibration;
        for (const auto& r : rasters) {
            const std::size_t w = r.sample_bytes();
            const double raw_mb = double(r.samples.size()) / 1e6;
            const auto tiles = cut_tiles(r, tile);
            const GtiffSize gtiff_band = gtiff_size(r, tile, "BAND");
            const double band = double(gtiff_band.file);
            const double pixel = double(gtiff_size(r, tile, "PIXEL").file);
            // The file beyond its frames: directory and padding, as the writer lays it out.
            const std::string probe = "/vsimem/graph_bench_vorn.tif";
            vorn::WriteOptions wo;
            wo.tile_width = wo.tile_height = static_cast<std::uint16_t>(tile);
            wo.threads = 1;
            const vorn::RasterView view{r.samples.data(), std::uint32_t(r.width), std::uint32_t(r.height),
                                        std::uint16_t(r.bands), r.type};
            const auto blob = vorn::write_raster(probe.c_str(), view, wo);
            if (!blob) {
                std::fprintf(stderr, "%s: %s\n", r.name.c_str(), blob.error().c_str());
                continue;
            }
            const auto head = vorn::parse_blob(*blob)->first_tile_offset;
            VSIUnlink(probe.c_str());

            // The earlier packer: the numeric selector, both checksums, zeros past the edges.
            const auto zero_edged = cut_tiles(r, tile, true);
            const Frames legacy = compress_all(
                zero_edged, w, {.checksums = FrameChecksums::both, .only = vorn::TileGraph::numeric});
            Bytes out(std::size_t(tile) * tile * w);
            if (dispatch_only) {
                const Frames f = compress_all(tiles, w, {});
                const auto t = side_by_side(reps, {[&] { return decode_all(f, out, baseline); },
                                                   [&] { return decode_all(f, out, *v3); },
                                                   [&] { return decode_all(legacy, out, baseline); },
                                                   [&] { return decode_all(legacy, out, *v3); }});
                std::printf("  %-28s %9.2fx %9.2fx\n", r.name.c_str(), t[0] / t[1], t[2] / t[3]);
                means["v3 / baseline, default frames"].add(t[0] / t[1]);
                means["v3 / baseline, earlier frames"].add(t[2] / t[3]);
                continue;
            }
            std::printf("\n%-28s %-8s %dx%dx%d %.2f MB; GTiff band %.0f, pixel %.0f bytes; earlier "
                        "packer %.3fx band\n  %zu tiles; before the first: %llu bytes, GTiff band %llu\n",
                        r.name.c_str(), GDALGetDataTypeName(r.type), r.width, r.height, r.bands, raw_mb,
                        band, pixel, double(legacy.bytes + head) / band, tiles.size(),
                        static_cast<unsigned long long>(head),
                        static_cast<unsigned long long>(gtiff_band.file - gtiff_band.tiles));
            std::printf("  %-8s %8s %8s %8s %9s  %s\n", "profile", "/band", "/pixel", "decode", "pack MB/s",
                        "graphs");
            if (per_graph)
                for (std::size_t g = 1; g < vorn::TILE_GRAPH_COUNT; ++g) {
                    const auto graph = static_cast<vorn::TileGraph>(g);
                    Frames f;
                    const double pack = cpu_seconds([&] { f = compress_all(tiles, w, {.only = graph}); });
                    if (f.frames.empty()) continue;
                    const auto t = side_by_side(reps, {[&] { return decode_all(legacy, out); },
                                                       [&] { return decode_all(f, out); }});
                    const double decoded = double(tiles.size() * out.size());
                    std::printf("  %-16s %8.3f %8s %7.2fx %9.1f  %.3f of raw, decode %.0f MB/s\n",
                                vorn::tile_graph_name(graph), double(f.bytes + head) / band, "", t[0] / t[1],
                                raw_mb / pack, double(f.bytes) / decoded, decoded / t[1] / 1e6);
                    // Nearly constant rasters decode quickly under any graph:
                    // the table is of rasters whose decode time counts.
                    if (double(legacy.bytes) <= 0.05 * decoded) continue;
                    Calibration& c = calibration[{w, vorn::tile_graph_name(graph)}];
                    c.seconds += t[1];
                    c.decoded += decoded;
                    c.stored += double(f.bytes);
                }
            for (const auto profile : profiles) {
                Frames f;
                const double pack = cpu_seconds([&] { f = compress_all(tiles, w, {.profile = profile}); });
                const auto t = side_by_side(reps, {[&] { return decode_all(legacy, out); },
                                                   [&] { return decode_all(f, out); }});
                const double size_band = double(f.bytes + head) / band;
                const double decode = t[0] / t[1];
                std::string graphs;
                for (const auto& [g, n] : f.graphs)
                    graphs += g + " " + std::to_string(n) + " (" +
                              std::to_string(f.graph_bytes.at(g) / std::uint64_t(n)) + " B)  ";
                std::printf("  %-8s %8.3f %8.3f %7.2fx %9.1f  %s\n", vorn::profile_name(profile), size_band,
                            double(f.bytes + head) / pixel, decode, raw_mb / pack, graphs.c_str());
                const std::string p = vorn::profile_name(profile);
                means[p + " size/band"].add(size_band);
                means[p + " size/pixel"].add(double(f.bytes + head) / pixel);
                means[p + " decode"].add(decode);
                means[p + " pack MB/s"].add(raw_mb / pack);
                if (w == 1) means[p + " pack MB/s 8-bit"].add(raw_mb / pack);
                if (r.type == GDT_Float32 || r.type == GDT_Float64)
                    means[p + " pack MB/s float"].add(raw_mb / pack);
                if (profile == CompressionProfile::default_) {
                    // The same choice made on whole tiles rather than on samples of their rows.
                    Frames whole;
                    const double whole_pack = cpu_seconds(
                        [&] { whole = compress_all(tiles, w, {.profile = profile, .sampled_choice = false}); });
                    const auto wt = side_by_side(reps, {[&] { return decode_all(whole, out); },
                                                        [&] { return decode_all(f, out); }});
                    std::printf("  %-8s %8.3f %8.3f %8s %9.1f  size %.4fx, decode %.2fx the whole-tile "
                                "choice's\n", "whole", double(whole.bytes + head) / band,
                                double(whole.bytes + head) / pixel, "", raw_mb / whole_pack,
                                double(f.bytes + head) / double(whole.bytes + head), wt[0] / wt[1]);
                    means["default vs whole-tile choice: decode"].add(wt[0] / wt[1]);
                    means["default vs whole-tile choice: size"].add(double(f.bytes + head) /
                                                                    double(whole.bytes + head));
                    means["default vs whole-tile choice: pack"].add(whole_pack / pack);
                    const Frames before = earlier_default(tiles, w);
                    const auto e = side_by_side(reps, {[&] { return decode_all(before, out); },
                                                       [&] { return decode_all(f, out); }});
                    std::string before_graphs;
                    for (const auto& [g, n] : before.graphs) before_graphs += g + " " + std::to_string(n) + "  ";
                    std::printf("  %-8s %8.3f %8.3f %8s %9s  %s\n", "earlier", double(before.bytes + head) / band,
                                double(before.bytes + head) / pixel, "", "", before_graphs.c_str());
                    std::printf("  %-8s size %.3fx, decode %.2fx the earlier default's (%.0f -> %.0f MB/s)\n", "",
                                double(f.bytes + head) / double(before.bytes + head), e[0] / e[1],
                                double(tiles.size() * out.size()) / e[0] / 1e6,
                                double(tiles.size() * out.size()) / e[1] / 1e6);
                    means["default vs earlier: size"].add(double(f.bytes + head) / double(before.bytes + head));
                    means["default vs earlier: decode"].add(e[0] / e[1]);
                    means["earlier default size/band"].add(double(before.bytes + head) / band);
                    if (w == 2) {
                        means["default vs earlier: size u16"].add(double(f.bytes + head) /
                                                                  double(before.bytes + head));
                        means["default vs earlier: decode u16"].add(e[0] / e[1]);
                    }
                    // Each kind of checksum against both, and the earlier zero edges.
                    std::vector<std::pair<std::string, Frames>> variants;
                    for (const auto sums : {FrameChecksums::both, FrameChecksums::content,
                                            FrameChecksums::compressed, FrameChecksums::none})
                        variants.emplace_back(std::string("sums ") + vorn::frame_checksums_name(sums),
                                              compress_all(tiles, w, {.checksums = sums}));
                    variants.emplace_back("zero edges", compress_all(zero_edged, w, {}));
                    std::vector<std::function<double()>> runs;
                    for (const auto& [name, frames] : variants)
                        runs.push_back([&] { return decode_all(frames, out); });
                    const auto c = side_by_side(reps, runs);
                    // Checksums against both; zero edges against the default's own frames.
                    std::string line;
                    for (std::size_t i = 1; i < variants.size(); ++i) {
                        const auto& [name, frames] = variants[i];
                        const std::size_t base = i + 1 < variants.size() ? 0 : 2;
                        const double size =
                            double(frames.bytes + head) / double(variants[base].second.bytes + head);
                        char cell[96];
                        std::snprintf(cell, sizeof cell, "%s %.3f/%.2fx  ", name.c_str(), size, c[base] / c[i]);
                        line += cell;
                        const std::string vs = base == 0 ? " vs both sums" : " vs default";
                        means[name + ": size" + vs].add(size);
                        means[name + ": decode" + vs].add(c[base] / c[i]);
                    }
                    std::printf("  %-8s size/decode: %s\n", "", line.c_str());
                }
            }
        }
        std::printf("\n-- geometric means over %zu rasters, %d x %d tiles [lowest, highest]\n",
                    rasters.size(), tile, tile);
        for (const auto& [k, g] : means)
            std::printf("  %-30s %8.3f   [%.3f, %.3f]\n", k.c_str(), g.value(), g.low, g.high);
        if (!calibration.empty())
            std::printf("\n-- each graph over the rasters of a width whose earlier frames exceed 5%% of raw: "
                        "decode ns per raw byte, stored / raw\n");
        for (const auto& [key, c] : calibration)
            std::printf("  %zu-byte %-16s %6.3f ns/B  %.3f\n", key.first, key.second.c_str(),
                        c.seconds * 1e9 / c.decoded, c.stored / c.decoded);
    }
    return 0;
}
