#include "write/tile_codec.hpp"

// The writer's OpenZL links beside the reader's under prefixed names
// (cmake/OpenZL.cmake); this maps OpenZL's names to them.
#ifdef VORN_OPENZL_WRITER
#include <vorn_openzl_writer_names.h>
#endif

#include "spec/pixel_types.hpp"

#include <openzl/openzl.h>
#include <openzl/zl_reflection.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <utility>

namespace vorn {

namespace {

struct ProfileTuning {
    int zstd_level;
    int field_lz_level;
    int zstd_min_match;  // 0: the level's own
    bool raw_literals;   // zstd keeps its literals without Huffman coding
};

// One row per profile, in the enum's order: its name, its words for users
// (the command line's help and the driver's option list), and its tuning.
// zstd's level sets most of the packing speed. Decoding pays per zstd
// sequence: matches of at least 6 bytes make fewer sequences at about the
// same size, and level 9 fewer than the quicker levels. Raw literals skip
// Huffman decoding for larger files: 15-40% for integers, more for floats.
// The default reads as from a fast local disk shared by many threads: a
// frame must save 0.2 bytes per nanosecond it adds to the decode (200 MB/s),
// so a few percent of size never buys a much slower decode; within 2% of the
// smallest frame: on the peer benchmark's stacks, files 0.6 to 2% smaller
// than at 5% and decoding no slower. Beyond that, a frame of wider samples up
// to 12% larger than the smallest is kept where its graph decodes in at most
// QUICK_SHARE of the time (frames not nearly empty, QUICK_FROM): on the peer
// benchmark's UInt16 stack (imagery, smooth fields, class grids) that is
// differences folded to small magnitudes with raw literals on most tiles (an
// imagery band's frames 11% larger, decoding 2.4 times quicker), the files as
// large as under the 2% rule and reads in 0.66-0.84 of its time (6% allowed
// bought a tenth of that); every corpus raster of 2 bytes or more stays below
// a band-interleaved ZSTD 9 GeoTIFF with a predictor, while those of bytes
// (already at 0.99-1.01 of it) keep the 2% rule.
struct ProfileRow {
    CompressionProfile id;
    const char* name;
    const char* summary;
    ProfileTuning tuning;
    double read_rate;       // bytes per second and thread; 0: size alone
    double size_allowance;  // over the smallest frame
    double quick_allowance; // over the smallest, for much quicker graphs (2+ byte samples)
};

constexpr ProfileRow PROFILES[] = {
    {CompressionProfile::fast, "fast",
     "quickest packing and decoding, one graph a tile (the smaller of two for 4 and 8-byte "
     "samples), zstd literals kept raw; files 1.15-1.4x the default's for integers, 1.1-1.8x for floats",
     {9, 9, 6, true}, 0.0, 0.0, 0.0},
    {CompressionProfile::default_, "default",
     "each tile keeps the graph that reads soonest at 200 MB/s per thread (its bytes plus its "
     "decode time), or one up to 12% larger that decodes much quicker, so a few percent smaller "
     "never costs a much slower decode",
     {9, 9, 6, false}, 200e6, 0.02, 0.12},
    {CompressionProfile::small, "small",
     "the smallest frame of every graph at high zstd levels, whatever its decode time; slowest "
     "packing",
     {15, 15, 0, false}, 0.0, 0.0, 0.0},
};


constexpr bool profiles_follow_the_enum() {
    for (std::size_t i = 0; i < std::size(PROFILES); ++i)
        if (static_cast<std::size_t>(PROFILES[i].id) != i) return false;
    return true;
}
static_assert(profiles_follow_the_enum(), "one row per profile, in the enum's order");

const ProfileRow& profile_row(CompressionProfile profile) {
    const auto i = static_cast<std::size_t>(profile);
    return PROFILES[i < std::size(PROFILES) ? i : 1];
}

ProfileTuning tuning_of(CompressionProfile profile) { return profile_row(profile).tuning; }

// OpenZL's numeric selector chose by a model of the samples up to 0.2.0, most
// often field LZ for imagery; from 0.3.0 it takes field LZ below level 7 and
// its Compression Transformer from 7 on. The transformer's frames are smaller
// (Float32 imagery a quarter, a GRIB field half) but it tries each tile about
// 3.5 times as long and its frames decode 1.5 times slower
// (bench/openzl_writer_bench); field LZ below level 7 writes more streams,
// which decode slower still than at 9. So where the selector has the
// transformer, the numeric graph is field LZ at the profile's level, which
// packs Float32 imagery about 1.2 times as fast as the model's choice at the
// same size, but in the small profile, which keeps the smallest frame
// whatever it costs.
constexpr bool SELECTOR_HAS_TRANSFORMER = ZL_LIBRARY_VERSION_NUMBER >= 300;

ZL_GraphID numeric_graph(CompressionProfile profile, ZL_GraphID field_lz) {
    return SELECTOR_HAS_TRANSFORMER && profile != CompressionProfile::small ? field_lz : ZL_GRAPH_NUMERIC;
}

// zstd's own parameter numbers, which OpenZL's zstd node takes as local
// parameters (zstd.h: ZSTD_c_compressionLevel, ZSTD_c_minMatch).
constexpr int ZSTD_LEVEL_PARAM = 100;
constexpr int ZSTD_MIN_MATCH_PARAM = 105;
// ZSTD_c_literalCompressionMode and ZSTD_ps_disable: literals kept raw.
constexpr int ZSTD_LITERAL_MODE_PARAM = 1002;
constexpr int ZSTD_LITERALS_RAW = 2;

ZL_GraphID zstd_graph(ZL_Compressor* c, const ProfileTuning& t) {
    const ZL_GraphID levelled = ZL_Compressor_registerZstdGraph_withLevel(c, t.zstd_level);
    if (t.zstd_min_match == 0 && !t.raw_literals) return levelled;
    ZL_IntParam params[3] = {{ZSTD_LEVEL_PARAM, t.zstd_level}};
    std::size_t n = 1;
    if (t.zstd_min_match != 0) params[n++] = {ZSTD_MIN_MATCH_PARAM, t.zstd_min_match};
    if (t.raw_literals) params[n++] = {ZSTD_LITERAL_MODE_PARAM, ZSTD_LITERALS_RAW};
    ZL_LocalParams local{};
    local.intParams = {params, n};
    ZL_ParameterizedNodeDesc node{};
    node.node = ZL_Compressor_Graph_getHeadNode(c, levelled);
    node.localParams = &local;
    return ZL_Compressor_registerStaticGraph_fromNode1o(
        c, ZL_Compressor_registerParameterizedNode(c, &node), ZL_GRAPH_STORE);
}

// Candidate graphs are kept per sample width OpenZL carries: slot log2(width).
constexpr std::size_t width_slot(std::size_t width) {
    return static_cast<std::size_t>(std::countr_zero(width));
}

constexpr bool widths_have_slots() {
    for (const PixelType& t : PIXEL_TYPES)
        if (t.openzl && (!std::has_single_bit(t.bytes()) || width_slot(t.bytes()) >= 4))
            return false;
    return true;
}
static_assert(widths_have_slots(), "OpenZL's numeric type carries 1, 2, 4 or 8 bytes a sample");

bool all_equal(const void* data, std::size_t width, std::size_t count) {
    // Sample i equals sample i + 1 for every i exactly when all are equal.
    const auto* bytes = static_cast<const unsigned char*>(data);
    return count > 0 && std::memcmp(bytes, bytes + width, (count - 1) * width) == 0;
}

// What several graphs share, registered once per compressor.
struct GraphParts {
    ZL_GraphID zstd;      // the profile's zstd
    ZL_GraphID field_lz;  // LZ over whole samples at the profile's level
    ZL_GraphID split;     // byte planes, each into zstd
    ZL_GraphID numeric;   // what the numeric graph is with this OpenZL and profile
    ZL_GraphID split_raw; // byte planes, each into zstd keeping literals raw
    const std::size_t* row_samples;  // of the tile being compressed
};

ZL_GraphID after_delta(ZL_Compressor* c, ZL_GraphID next) {
    const ZL_NodeID delta[] = {ZL_NODE_DELTA_INT};
    return ZL_Compressor_registerStaticGraph_fromPipelineNodes1o(c, delta, 1, next);
}

ZL_GraphID after_delta_zigzag(ZL_Compressor* c, ZL_GraphID next) {
    const ZL_NodeID nodes[] = {ZL_NODE_DELTA_INT, ZL_NODE_ZIGZAG};
    return ZL_Compressor_registerStaticGraph_fromPipelineNodes1o(c, nodes, 2, next);
}

// Prediction across rows from standard codecs: the tile's bytes become one
// struct per row, whose transpose is every byte column of the tile top to
// bottom (for wider samples, a column per byte of a sample); concatenated,
// their differences are each byte less the one above it. A plain decoder
// undoes each step. The row length is the tile's, read when the graph runs.
struct AcrossRows {
    const std::size_t* row_samples;  // of the tile being compressed
    ZL_GraphID entropy;  // for the differences
};

ZL_Report across_rows(ZL_Graph* graph, ZL_Edge* inputs[], std::size_t) noexcept {
    const auto* how = static_cast<const AcrossRows*>(ZL_Graph_getOpaquePtr(graph));
    const ZL_Input* in = ZL_Edge_getData(inputs[0]);
    const std::size_t width = ZL_Input_eltWidth(in), count = ZL_Input_numElts(in);
    const std::size_t row = *how->row_samples;
    ZL_Edge* edge = inputs[0];
    const auto one = [](ZL_RESULT_OF(ZL_EdgeList) r, ZL_Edge*& out) {
        if (ZL_RES_isError(r) || ZL_RES_value(r).nbEdges != 1) return false;
        out = ZL_RES_value(r).edges[0];
        return true;
    };
    // A tile of one row (or of one column) has no rows to predict across.
    if (row < 2 || count % row != 0 || count / row < 2) return ZL_Edge_setDestination(edge, how->entropy);
    if (!one(ZL_Edge_runNode(edge, ZL_NODE_CONVERT_NUM_TO_SERIAL), edge))
        return ZL_returnError(ZL_ErrorCode_GENERIC);
    const ZL_IntParam row_bytes[] = {{ZL_CONVERT_SERIAL_TO_STRUCT_SIZE_PID, int(row * width)}};
    ZL_LocalParams params{};
    params.intParams = {row_bytes, 1};
    if (!one(ZL_Edge_runNode_withParams(edge, ZL_NODE_CONVERT_SERIAL_TO_STRUCT, &params), edge))
        return ZL_returnError(ZL_ErrorCode_GENERIC);
    const auto columns = ZL_Edge_runNode(edge, ZL_NODE_TRANSPOSE_SPLIT);
    if (ZL_RES_isError(columns)) return ZL_returnError(ZL_ErrorCode_GENERIC);
    const auto joined =
        ZL_Edge_runMultiInputNode(ZL_RES_value(columns).edges, ZL_RES_value(columns).nbEdges,
                                  ZL_NODE_CONCAT_SERIAL);
    if (ZL_RES_isError(joined) || ZL_RES_value(joined).nbEdges != 2)
        return ZL_returnError(ZL_ErrorCode_GENERIC);
    // The columns' lengths, all equal; then the columns.
    ZL_Report r = ZL_Edge_setDestination(ZL_RES_value(joined).edges[0], ZL_GRAPH_CONSTANT);
    if (ZL_isError(r)) return r;
    edge = ZL_RES_value(joined).edges[1];
    if (!one(ZL_Edge_runNode(edge, ZL_NODE_CONVERT_SERIAL_TO_NUM8), edge) ||
        !one(ZL_Edge_runNode(edge, ZL_NODE_DELTA_INT), edge))
        return ZL_returnError(ZL_ErrorCode_GENERIC);
    return ZL_Edge_setDestination(edge, how->entropy);
}

ZL_GraphID across_rows_graph(ZL_Compressor* c, const std::size_t* row_samples, ZL_GraphID entropy) {
    static const ZL_Type numeric = ZL_Type_numeric;
    const ZL_GraphID successors[] = {entropy, ZL_GRAPH_CONSTANT};
    ZL_FunctionGraphDesc desc{};
    desc.name = "vorn_up";
    desc.graph_f = across_rows;
    desc.inputTypeMasks = &numeric;
    desc.nbInputs = 1;
    desc.customGraphs = successors;
    desc.nbCustomGraphs = std::size(successors);
    desc.opaque.ptr = new AcrossRows{row_samples, entropy};
    desc.opaque.freeFn = [](void*, void* p) noexcept { delete static_cast<AcrossRows*>(p); };
    return ZL_Compressor_registerFunctionGraph(c, &desc);
}

struct GraphRow {
    TileGraph id;
    const char* name;
    ZL_GraphID (*build)(ZL_Compressor*, const GraphParts&);
    // Nanoseconds per raw byte one thread of a portable build spends decoding
    // 256 x 256 tiles, over the rasters of each width whose tiles take time to
    // decode (graph_bench --per-graph), for 1, 2, 4 and 8-byte samples.
    // Huffman takes no wider samples.
    std::array<double, 4> decode_ns;
};

// One row per graph, in the enum's order.
constexpr GraphRow GRAPHS[] = {
    {TileGraph::constant, "constant", [](ZL_Compressor*, const GraphParts&) { return ZL_GRAPH_CONSTANT; },
     {0.05, 0.05, 0.05, 0.05}},
    {TileGraph::numeric, "numeric", [](ZL_Compressor*, const GraphParts& p) { return p.numeric; },
     {1.33, 1.03, 0.96, 1.60}},
    {TileGraph::zstd, "zstd", [](ZL_Compressor*, const GraphParts& p) { return p.zstd; },
     {1.32, 1.20, 1.57, 1.24}},
    {TileGraph::split_zstd, "split-zstd", [](ZL_Compressor*, const GraphParts& p) { return p.split; },
     {1.36, 0.87, 0.28, 0.56}},
    {TileGraph::delta_zstd, "delta-zstd",
     [](ZL_Compressor* c, const GraphParts& p) { return after_delta(c, p.zstd); }, {1.74, 1.45, 2.03, 0.92}},
    {TileGraph::delta_split_zstd, "delta-split-zstd",
     [](ZL_Compressor* c, const GraphParts& p) { return after_delta(c, p.split); }, {1.61, 1.03, 1.30, 0.83}},
    {TileGraph::delta_field_lz, "delta-field-lz",
     [](ZL_Compressor* c, const GraphParts& p) { return after_delta(c, p.field_lz); },
     {1.56, 1.24, 2.15, 0.79}},
    {TileGraph::delta_huffman, "delta-huffman",
     [](ZL_Compressor* c, const GraphParts&) { return after_delta(c, ZL_GRAPH_HUFFMAN); },
     {1.46, 5.35, 9.99, 9.99}},
    // Measured beside delta_zstd (1.85, 1.52, 1.39 and 1.63 times its time
    // over 256 x 256 tiles of the corpus) and scaled to its row.
    {TileGraph::up_zstd, "up-zstd",
     [](ZL_Compressor* c, const GraphParts& p) { return across_rows_graph(c, p.row_samples, p.zstd); },
     {3.22, 2.20, 2.83, 1.50}},
    // Measured beside delta_split_zstd (0.95, 0.53 and 1.33 times its time
    // over the 2, 4 and 8-byte rasters; 1.03 over bytes) and scaled to its row.
    {TileGraph::delta_zigzag_split_zstd, "delta-zigzag-split-zstd",
     [](ZL_Compressor* c, const GraphParts& p) { return after_delta_zigzag(c, p.split); },
     {1.66, 0.98, 0.68, 1.10}},
    // Measured beside delta_split_zstd (0.69 and 0.28 times its time over the
    // peer benchmark's 2 and 4-byte bands) and scaled to its row; 1 and 8-byte
    // samples scaled from delta_zigzag_split_zstd's row by the 2-byte ratio.
    {TileGraph::delta_zigzag_split_zstd_raw, "delta-zigzag-split-zstd-raw",
     [](ZL_Compressor* c, const GraphParts& p) { return after_delta_zigzag(c, p.split_raw); },
     {1.21, 0.71, 0.37, 0.80}},
};

constexpr bool rows_follow_the_enum() {
    if (std::size(GRAPHS) != TILE_GRAPH_COUNT) return false;
    for (std::size_t i = 0; i < std::size(GRAPHS); ++i)
        if (static_cast<std::size_t>(GRAPHS[i].id) != i) return false;
    return true;
}
static_assert(rows_follow_the_enum(), "one row per graph, in the enum's order");

const GraphRow& row_of(TileGraph graph) { return GRAPHS[static_cast<std::size_t>(graph)]; }

}  // namespace

#define VORN_ZL_TEXT(x) #x
#define VORN_ZL_VERSION_TEXT(a, b, c) VORN_ZL_TEXT(a) "." VORN_ZL_TEXT(b) "." VORN_ZL_TEXT(c)
const char* compressor_openzl_version() {
    return VORN_ZL_VERSION_TEXT(ZL_LIBRARY_VERSION_MAJOR, ZL_LIBRARY_VERSION_MINOR,
                                ZL_LIBRARY_VERSION_PATCH);
}
#undef VORN_ZL_VERSION_TEXT
#undef VORN_ZL_TEXT

bool numeric_width_supported(std::size_t bytes_per_sample) {
    return openzl_carries_width(bytes_per_sample);
}

const char* profile_name(CompressionProfile profile) { return profile_row(profile).name; }

const char* profile_summary(CompressionProfile profile) { return profile_row(profile).summary; }

std::optional<CompressionProfile> profile_from_name(std::string_view name) {
    for (const ProfileRow& row : PROFILES)
        if (name == row.name) return row.id;
    return std::nullopt;
}

const char* tile_graph_name(TileGraph graph) {
    return graph < TileGraph::count_ ? row_of(graph).name : "unknown";
}

const char* frame_checksums_name(FrameChecksums checksums) {
    switch (checksums) {
        case FrameChecksums::none: return "none";
        case FrameChecksums::compressed: return "compressed";
        case FrameChecksums::content: return "content";
        case FrameChecksums::both: break;
    }
    return "both";
}

std::vector<TileGraph> candidate_graphs(CompressionProfile profile, std::size_t width) {
    using enum TileGraph;
    if (profile == CompressionProfile::fast) {
        if (width <= 2) return {width == 1 ? delta_zstd : delta_split_zstd};
        // Wider samples (floats mostly): the smaller of folded differences in
        // byte planes and plain zstd, both with raw literals. Plain zstd keeps
        // few-valued fields (reflectance in [0, 1] from 8-bit imagery) at a
        // third of the planes' size; on the peer benchmark's Float32 stack the
        // files are about half of one graph's, below every peer store.
        return {delta_zigzag_split_zstd, zstd};
    }
    // Fastest decoding first. OpenZL's numeric selector spends much time on
    // bytes and finds no more than zstd does there; split planes of one byte
    // are the bytes themselves.
    if (width == 1 && profile == CompressionProfile::small)
        return {zstd, delta_huffman, delta_zstd, up_zstd};
    if (width == 1) return {zstd, delta_huffman, delta_zstd};
    std::vector<TileGraph> set{split_zstd, numeric, delta_zigzag_split_zstd, delta_split_zstd,
                               delta_zstd};
    // Raw literals decode 1.4 to 2 times quicker than Huffman-coded ones
    // and make frames 4-10% larger: for the profile that spends size on speed.
    if (profile == CompressionProfile::default_) set.insert(set.begin(), delta_zigzag_split_zstd_raw);
    if (width >= 4 || profile == CompressionProfile::small) set.push_back(delta_field_lz);
    // Differences down the columns shrink smooth fields by a tenth and
    // imagery by up to 2%, but decode at about half the speed of those
    // along rows: only the smallest frame pays for that.
    if (profile == CompressionProfile::small) set.push_back(up_zstd);
    return set;
}

double decode_ns_per_byte(TileGraph graph, std::size_t width) {
    return row_of(graph).decode_ns[width_slot(width)];
}

double read_rate(CompressionProfile profile) { return profile_row(profile).read_rate; }

double size_allowance(CompressionProfile profile) { return profile_row(profile).size_allowance; }

double quick_allowance(CompressionProfile profile, std::size_t width) {
    return width >= 2 ? profile_row(profile).quick_allowance : 0.0;
}

double read_cost(CompressionProfile profile, TileGraph graph, std::size_t width,
                 std::size_t frame_bytes, std::size_t raw_bytes) {
    return double(frame_bytes) +
           read_rate(profile) * 1e-9 * decode_ns_per_byte(graph, width) * double(raw_bytes);
}

TileCompressor::TileCompressor(const CodecSettings& settings)
    : settings(settings), contexts{ZL_CCtx_create(), ZL_CCtx_create()}, compressor(ZL_Compressor_create()) {
    if (contexts[0] == nullptr || contexts[1] == nullptr || compressor == nullptr) {
        release();
        throw std::bad_alloc();
    }
    auto* c = static_cast<ZL_Compressor*>(compressor);
    const ProfileTuning t = tuning_of(settings.profile);
    // Registered in the table's order, each after the parts it uses.
    const ZL_GraphID zstd = zstd_graph(c, t);
    const ZL_GraphID field_lz = ZL_Compressor_registerFieldLZGraph_withLevel(c, t.field_lz_level);
    ProfileTuning raw = t;
    raw.raw_literals = true;
    const GraphParts parts{zstd, field_lz, ZL_Compressor_registerTransposeSplitGraph(c, zstd),
                           numeric_graph(settings.profile, field_lz),
                           ZL_Compressor_registerTransposeSplitGraph(c, zstd_graph(c, raw)),
                           &row_samples};
    for (const GraphRow& row : GRAPHS) graph_ids[static_cast<std::size_t>(row.id)] = row.build(c, parts).gid;
    for (const PixelType& type : PIXEL_TYPES)
        if (type.openzl)
            candidates[width_slot(type.bytes())] =
                settings.only == TileGraph::count_ ? candidate_graphs(settings.profile, type.bytes())
                                                   : std::vector<TileGraph>{settings.only};

    const auto ternary = [](bool on) { return on ? ZL_TernaryParam_enable : ZL_TernaryParam_disable; };
    const bool compressed_sum = settings.checksums == FrameChecksums::compressed ||
                                settings.checksums == FrameChecksums::both;
    const bool content_sum = settings.checksums == FrameChecksums::content ||
                             settings.checksums == FrameChecksums::both;
    // The settings stick to the context for every later frame; the starting
    // graph is chosen per frame.
    ZL_Report r = ZL_Compressor_selectStartingGraphID(c, ZL_GRAPH_NUMERIC);
    for (void* context : contexts) {
        auto* ctx = static_cast<ZL_CCtx*>(context);
        if (!ZL_isError(r)) r = ZL_CCtx_setParameter(ctx, ZL_CParam_stickyParameters, 1);
        if (!ZL_isError(r))
            r = ZL_CCtx_setParameter(ctx, ZL_CParam_formatVersion, openzl_format_version());
        if (!ZL_isError(r)) r = ZL_CCtx_setParameter(ctx, ZL_CParam_compressionLevel, t.zstd_level);
        if (!ZL_isError(r) && t.raw_literals)
            r = ZL_CCtx_setParameter(ctx, ZL_CParam_decompressionLevel, 1);
        if (!ZL_isError(r))
            r = ZL_CCtx_setParameter(ctx, ZL_CParam_contentChecksum, ternary(content_sum));
        if (!ZL_isError(r))
            r = ZL_CCtx_setParameter(ctx, ZL_CParam_compressedChecksum, ternary(compressed_sum));
        if (!ZL_isError(r)) r = ZL_CCtx_refCompressor(ctx, c);
        // The stack arena keeps its memory from frame to frame.
        if (!ZL_isError(r)) r = ZL_CCtx_setDataArena(ctx, ZL_DataArenaType_stack);
        if (ZL_isError(r)) {
            setup_error = std::string("OpenZL setup failed: ") + ZL_CCtx_getErrorContextString(ctx, r);
            break;
        }
    }
}

TileCompressor::~TileCompressor() { release(); }

void TileCompressor::release() noexcept {
    for (void*& context : contexts) {
        ZL_CCtx_free(static_cast<ZL_CCtx*>(context));
        context = nullptr;
    }
    ZL_Compressor_free(static_cast<ZL_Compressor*>(compressor));
    compressor = nullptr;
}

std::expected<void, std::string> TileCompressor::run(TileGraph graph, const void* data,
                                                     std::size_t width, std::size_t count,
                                                     std::vector<std::byte>& out) {
    // Samples have a context of their own: OpenZL's arenas and zstd's tables
    // then keep one size each instead of growing and shrinking (faulting
    // pages in) from a sample to a whole tile and back.
    auto* ctx = static_cast<ZL_CCtx*>(contexts[count < whole_from ? 1 : 0]);
    const ZL_GraphID id{graph_ids[static_cast<std::size_t>(graph)]};
    ZL_Report r = ZL_CCtx_selectStartingGraphID(ctx, static_cast<ZL_Compressor*>(compressor), id,
                                                nullptr);
    if (ZL_isError(r))
        return std::unexpected(std::string("OpenZL compression failed: ") +
                               ZL_CCtx_getErrorContextString(ctx, r));
    ZL_TypedRef* input = ZL_TypedRef_createNumeric(data, width, count);
    if (input == nullptr) throw std::bad_alloc();
    // Into the scratch, which only grows: a frame buffer resized up to the
    // bound for every trial would be zeroed (and faulted in) every time.
    const std::size_t bound = ZL_compressBound(width * count);
    if (scratch.size() < bound) scratch.resize(bound);
    r = ZL_CCtx_compressTypedRef(ctx, scratch.data(), bound, input);
    ZL_TypedRef_free(input);
    if (ZL_isError(r))
        return std::unexpected(std::string("OpenZL compression failed: ") +
                               ZL_CCtx_getErrorContextString(ctx, r));
    out.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(ZL_validResult(r)));
    return {};
}

// A large tile's graph is chosen on a sample: SAMPLE_BLOCKS blocks of whole
// rows spread evenly down the tile, an eighth of its rows in all (tiles of at
// least SAMPLED_FROM samples; smaller ones are tried whole, their trials cost
// little). Every graph first tries a quarter of that sample, in SCREEN_BLOCKS
// blocks of half as many rows (two or more, so that graphs predicting across
// rows see rows above rows); those whose read cost there is within
// SCREEN_COST_MARGIN of the best, or whose size is within SCREEN_SIZE_MARGIN
// of the smallest, try the whole sample. The choice then compresses the
// tile, unless the sample misled:
//  - its frame came out over UNLIKE_SAMPLE times the size the sample's frame
//    promised (a feature between the sampled rows of an empty tile), or
//  - the sample compressed to almost nothing (under a NEARLY_EMPTY-th of its
//    bytes beyond a frame's FRAME_OVERHEAD): such tiles are quick to try
//    whole, and a few hundred bytes are a large share of their frames;
// then every graph tries the whole tile. Over the corpus at 256 and 512
// tiles this keeps files within 0.1% of those chosen on whole tiles (each
// raster within 0.5%) at 1.25 to 3.4 times the packing speed
// (bench/graph_bench, its "whole" rows).
constexpr std::size_t SAMPLE_BLOCKS = 8;
constexpr std::size_t SAMPLE_SHARE = 8;
constexpr std::size_t SCREEN_BLOCKS = 4;
constexpr double SCREEN_COST_MARGIN = 0.1;
constexpr double SCREEN_SIZE_MARGIN = 0.05;
constexpr std::size_t SAMPLED_FROM = 256 * 128;
constexpr double UNLIKE_SAMPLE = 1.2;
constexpr std::size_t NEARLY_EMPTY = 32;
constexpr std::size_t FRAME_OVERHEAD = 64;

std::size_t TileCompressor::choose(const std::vector<TileGraph>& set, const void* data,
                                   std::size_t width, std::size_t count, std::string& first_error) {
    // A graph that cannot take the samples just loses the trial.
    if (trials.size() < set.size()) trials.resize(set.size());
    std::size_t smallest = SIZE_MAX;
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (auto done = run(set[i], data, width, count, trials[i]); !done) {
            if (first_error.empty()) first_error = done.error();
            trials[i].clear();
            continue;
        }
        smallest = std::min(smallest, trials[i].size());
    }
    std::size_t best = set.size();
    double best_cost = 0;
    const double largest = double(smallest) * (1.0 + size_allowance(settings.profile));
    for (std::size_t i = 0; i < set.size() && smallest != SIZE_MAX; ++i) {
        if (trials[i].empty() || double(trials[i].size()) > largest) continue;
        const double cost = read_cost(settings.profile, set[i], width, trials[i].size(), width * count);
        if (best == set.size() || cost < best_cost) {
            best = i;
            best_cost = cost;
        }
    }
    // Then the quickest decoding frame within the larger allowance, if much quicker.
    if (best == set.size() || double(smallest) < QUICK_FROM * double(width * count)) return best;
    const double quick_largest = double(smallest) * (1.0 + quick_allowance(settings.profile, width));
    std::size_t quick = best;
    for (std::size_t i = 0; i < set.size(); ++i)
        if (!trials[i].empty() && double(trials[i].size()) <= quick_largest &&
            decode_ns_per_byte(set[i], width) < decode_ns_per_byte(set[quick], width))
            quick = i;
    if (quick != best &&
        decode_ns_per_byte(set[quick], width) <= QUICK_SHARE * decode_ns_per_byte(set[best], width))
        return quick;
    return best;
}

void TileCompressor::take_sample(const void* data, std::size_t width, std::size_t row_samples,
                                 std::size_t rows, std::size_t blocks, std::size_t rows_each) {
    const std::size_t block_bytes = rows_each * row_samples * width;
    const std::size_t stride = rows / blocks;  // from one block's first row to the next's
    sample.resize(blocks * block_bytes);
    for (std::size_t b = 0; b < blocks; ++b)
        std::memcpy(sample.data() + b * block_bytes,
                    static_cast<const std::byte*>(data) + b * stride * row_samples * width, block_bytes);
}

std::size_t TileCompressor::choose_on_sample(const std::vector<TileGraph>& set, const void* data,
                                             std::size_t width, std::size_t row_samples,
                                             std::size_t rows, std::string& first_error) {
    const std::size_t block_rows = rows / (SAMPLE_BLOCKS * SAMPLE_SHARE);
    take_sample(data, width, row_samples, rows, SCREEN_BLOCKS, block_rows / 2);
    const std::size_t pick = choose(set, sample.data(), width, sample.size() / width, first_error);
    if (pick == set.size()) return pick;
    std::size_t smallest = SIZE_MAX;
    for (std::size_t i = 0; i < set.size(); ++i)
        if (!trials[i].empty()) smallest = std::min(smallest, trials[i].size());
    const auto cost = [&](std::size_t i) {
        return read_cost(settings.profile, set[i], width, trials[i].size(), sample.size());
    };
    near.clear();
    for (std::size_t i = 0; i < set.size(); ++i)
        if (!trials[i].empty() &&
            (cost(i) <= (1 + SCREEN_COST_MARGIN) * cost(pick) ||
             double(trials[i].size()) <= (1 + SCREEN_SIZE_MARGIN) * double(smallest)))
            near.push_back(set[i]);
    if (near.size() < 2) return pick;
    take_sample(data, width, row_samples, rows, SAMPLE_BLOCKS, block_rows);
    const std::size_t p = choose(near, sample.data(), width, sample.size() / width, first_error);
    if (p == near.size()) return set.size();
    const auto at = static_cast<std::size_t>(std::find(set.begin(), set.end(), near[p]) - set.begin());
    std::swap(trials[at], trials[p]);  // the frame beside its graph's place in set
    return at;
}

std::expected<TileGraph, std::string> TileCompressor::compress(const void* data, std::size_t width,
                                                               std::size_t count,
                                                               std::vector<std::byte>& out,
                                                               std::size_t row_samples) {
    if (!numeric_width_supported(width))
        return std::unexpected("OpenZL numeric samples must be 1, 2, 4 or 8 bytes wide, not " +
                               std::to_string(width));
    if (!setup_error.empty()) return std::unexpected(setup_error);
    if (settings.only == TileGraph::count_ && count > 0 && all_equal(data, width, count)) {
        if (auto done = run(TileGraph::constant, data, width, count, out); !done)
            return std::unexpected(done.error());
        return TileGraph::constant;
    }
    const auto& set = candidates[width_slot(width)];
    std::string first_error;
    whole_from = count;
    if (row_samples == 0 || row_samples > count) row_samples = count;
    this->row_samples = row_samples;  // for the graphs that predict across rows
    const std::size_t rows = count / row_samples;
    if (settings.sampled_choice && set.size() > 1 && count >= SAMPLED_FROM &&
        rows >= 2 * SAMPLE_BLOCKS * SAMPLE_SHARE) {
        const std::size_t pick = choose_on_sample(set, data, width, row_samples, rows, first_error);
        if (pick < set.size() &&
            trials[pick].size() * NEARLY_EMPTY >= sample.size() + FRAME_OVERHEAD * NEARLY_EMPTY) {
            const double promised =
                double(trials[pick].size()) * double(count * width) / double(sample.size());
            if (run(set[pick], data, width, count, out) &&
                double(out.size()) <= UNLIKE_SAMPLE * promised + double(FRAME_OVERHEAD))
                return set[pick];
        }
        first_error.clear();  // the sample misled: every graph tries the whole tile
    }
    const std::size_t best = choose(set, data, width, count, first_error);
    if (best == set.size()) return std::unexpected(first_error);
    std::swap(out, trials[best]);
    return set[best];
}

}  // namespace vorn
