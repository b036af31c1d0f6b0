// One tile of samples into one OpenZL frame whose single output is numeric
// with the samples' width, at the format version the reader reports. Each
// tile is compressed with a few graphs of OpenZL's standard codecs chosen by
// the profile and keeps the frame that reads soonest (its bytes at the
// profile's read rate plus the graph's decode time) among those at most a few
// percent larger than the smallest, or a much quicker one a little larger,
// chosen on samples of a large tile's rows.
// Every graph decodes through the same call.
#pragma once

#include <vorn/vorn.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace vorn {

// The OpenZL release the compressor writes with ("0.3.0"): it may differ from
// the reader's, whose decoder reads its frames at the same format version.
const char* compressor_openzl_version();

// Whether OpenZL's numeric type can carry samples of this many bytes.
bool numeric_width_supported(std::size_t bytes_per_sample);

// The graphs a tile may be compressed with. Each has one row in tile_codec.cpp's
// graph table (name, how it is built, its decode cost), in this order.
enum class TileGraph : std::uint8_t {
    constant,          // every sample equal: found by a scan, not by trial
    numeric,           // OpenZL's numeric selector (what earlier files used); with
                       // OpenZL 0.3.0 field LZ, but in the small profile
    zstd,              // the samples' bytes straight into zstd
    split_zstd,        // the samples' bytes split into planes (a shuffle), then zstd
    delta_zstd,        // row-order differences, then zstd
    delta_split_zstd,  // differences, their bytes split into planes, then zstd
    delta_field_lz,    // differences, then LZ over whole samples
    delta_huffman,     // differences, then Huffman coding (bytes, 2-byte samples)
    up_zstd,           // each byte less the one above it, then zstd
    delta_zigzag_split_zstd,      // differences folded to small magnitudes, byte planes, zstd
    delta_zigzag_split_zstd_raw,  // the same, zstd keeping its literals without Huffman coding
    count_,
};
constexpr std::size_t TILE_GRAPH_COUNT = static_cast<std::size_t>(TileGraph::count_);
const char* tile_graph_name(TileGraph graph);

// The graphs a profile tries for samples of a width, fastest decoding first.
std::vector<TileGraph> candidate_graphs(CompressionProfile profile, std::size_t width);

// Nanoseconds one thread spends decoding a raw byte of a frame of this graph,
// measured once per graph and sample width (bench/graph_bench --per-graph).
double decode_ns_per_byte(TileGraph graph, std::size_t width);

// The rate, in bytes per second and thread, at which a profile expects its
// files to be read. Reading a frame then takes its bytes at this rate plus its
// decode time; each tile keeps the frame that reads soonest among those within
// the profile's size allowance. 0: size alone.
double read_rate(CompressionProfile profile);

// How much larger than the tile's smallest frame the kept one may be: the
// cost model's error grows where frames are small, and the profile promises
// a size.
double size_allowance(CompressionProfile profile);

// How much larger than the tile's smallest frame one may be that decodes in at
// most QUICK_SHARE of the time of the frame the size allowance keeps (samples
// of this width; the quickest such); 0: never.
// Only where the smallest frame holds at least QUICK_FROM of the raw bytes:
// the decode costs are per raw byte, measured on such frames; nearly empty
// frames decode in about their fixed cost, whatever the graph.
double quick_allowance(CompressionProfile profile, std::size_t width);
constexpr double QUICK_SHARE = 0.8;
constexpr double QUICK_FROM = 0.05;

// That read time in bytes: the frame's bytes plus those the read rate moves
// while the frame decodes (raw_bytes by this graph).
double read_cost(CompressionProfile profile, TileGraph graph, std::size_t width,
                 std::size_t frame_bytes, std::size_t raw_bytes);

// The checksums a frame carries. The one over the compressed frame is checked
// before anything decodes, so damaged stored bytes fail the read; the one over
// the decoded samples adds a hash of every decoded tile to each read and
// guards only against faults inside the codec itself.
enum class FrameChecksums : std::uint8_t { none, compressed, content, both };
const char* frame_checksums_name(FrameChecksums checksums);

struct CodecSettings {
    CompressionProfile profile = CompressionProfile::default_;
    FrameChecksums checksums = FrameChecksums::compressed;
    // Tries only this graph (tests and benchmarks); count_: the profile's set.
    TileGraph only = TileGraph::count_;
    // Chooses a large tile's graph on a sample of its rows (false: on the
    // whole tile, as benchmarks compare).
    bool sampled_choice = true;
};

class TileCompressor {
public:
    explicit TileCompressor(const CodecSettings& settings = {});
    ~TileCompressor();
    TileCompressor(const TileCompressor&) = delete;
    TileCompressor& operator=(const TileCompressor&) = delete;

    // Compresses count samples of width bytes at data into out (resized to
    // the frame) and says which graph made it. row_samples: the samples of
    // one row of the tile (0: the tile is one row); the graph is chosen on
    // whole rows of a large tile, and the choice depends on the samples alone.
    std::expected<TileGraph, std::string> compress(const void* data, std::size_t width,
                                                   std::size_t count, std::vector<std::byte>& out,
                                                   std::size_t row_samples = 0);

private:
    std::expected<void, std::string> run(TileGraph graph, const void* data, std::size_t width,
                                         std::size_t count, std::vector<std::byte>& out);
    // The index in set of the frame the profile keeps among set's trials on
    // these samples (left in trials); set.size() when every graph failed.
    std::size_t choose(const std::vector<TileGraph>& set, const void* data, std::size_t width,
                       std::size_t count, std::string& first_error);
    // The index in set of the graph chosen on a sample of a tile of rows rows
    // (its frame of the sample in trials); set.size() when every graph failed.
    std::size_t choose_on_sample(const std::vector<TileGraph>& set, const void* data,
                                 std::size_t width, std::size_t row_samples, std::size_t rows,
                                 std::string& first_error);
    // Copies blocks blocks of rows_each rows, spread evenly over the tile's
    // rows, into sample.
    void take_sample(const void* data, std::size_t width, std::size_t row_samples, std::size_t rows,
                     std::size_t blocks, std::size_t rows_each);
    void release() noexcept;

    CodecSettings settings;
    std::array<void*, 2> contexts;  // ZL_CCtx for whole tiles, and for samples
    std::size_t whole_from = 0;     // the samples of the tile being compressed
    std::size_t row_samples = 0;    // the samples of one of its rows
    void* compressor;  // ZL_Compressor holding every graph below
    std::array<std::uint32_t, TILE_GRAPH_COUNT> graph_ids{};  // ZL_GraphID values
    std::array<std::vector<TileGraph>, 4> candidates;         // by width slot (1, 2, 4, 8 bytes)
    std::vector<std::vector<std::byte>> trials;  // one frame per candidate
    std::vector<std::byte> sample;               // the rows a graph is chosen on
    std::vector<TileGraph> near;                 // the graphs that pass the screening
    std::vector<std::byte> scratch;              // each frame as OpenZL writes it
    std::string setup_error;
};

}  // namespace vorn
