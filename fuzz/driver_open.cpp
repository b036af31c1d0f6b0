// The VORN driver's open with arbitrary "VORN_HEADER" and "NUM_THREADS"
// values against a small valid file, then a read of what opens: a direct or
// staged RasterIO, or a block read. Reads succeed or raise a GDAL failure,
// and never write outside the buffer; the file's own blob reads its pixels.
//
// Input: byte 0 flags (bit 0: the header bytes are base64-encoded here
// rather than passed as text; bits 1-2: the read), byte 1 the length of the
// "NUM_THREADS" value (255: option absent), that value, then the header.
#include "harness/harness.hpp"
#include "support/gdal_driver.hpp"
#include "support/read_check.hpp"

#include <cpl_error.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

using vorn::fuzz::Bytes;
using vorn::fuzz::require;

enum class Read { direct, converted, resampled, block };

// A header may promise tiles of gigabytes; such a read only measures how
// much memory the machine lends, so the target keeps to smaller ones.
constexpr std::size_t MAX_TILE_BYTES = 4u << 20;
constexpr int MAX_WINDOW = 48;

const vorn::fuzz::Fixture& fixture() {
    static const auto f = vorn::fuzz::make_fixture(GDT_UInt16, 40, 30, 3, 16, 16);
    return f;
}

Bytes encode(std::uint8_t flags, std::string_view threads, std::span<const std::byte> header) {
    Bytes out{std::byte{flags}, std::byte(threads.size())};
    for (const char c : threads) out.push_back(std::byte(c));
    out.insert(out.end(), header.begin(), header.end());
    return out;
}

vorn::fuzz::Seeds seeds() {
    const auto& blob = fixture().blob;
    const std::string text = vorn::test::base64(blob);
    const auto text_bytes = vorn::fuzz::as_bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    Bytes other = blob;
    other[6] = std::byte{200};  // wider than the file
    return {
        {"direct_raw_blob", encode(1 | 0 << 1, "", blob)},
        {"converted_pool", encode(1 | 1 << 1, "4", blob)},
        {"resampled_all_cpus", encode(1 | 2 << 1, "ALL_CPUS", blob)},
        {"block_base64_text", encode(0 | 3 << 1, "-3", text_bytes)},
        {"no_threads_option", Bytes{std::byte{1}, std::byte{255}}},
        {"wider_than_file", encode(1, "2", other)},
    };
}

bool small_enough(const vorn::Header& h) {
    return h.tile_bytes <= MAX_TILE_BYTES &&
           std::ranges::all_of(h.tile_byte_counts, [](std::uint32_t c) { return c <= MAX_TILE_BYTES; });
}

// Reads a window at the top left of the dataset; CE_None or one failure.
void read_some(GDALDataset& ds, Read how, bool own_blob) {
    const auto& h = static_cast<vorn::Image&>(ds).header();
    if (!small_enough(h)) return;
    const int w = std::min(ds.GetRasterXSize(), MAX_WINDOW);
    const int rows = std::min(ds.GetRasterYSize(), MAX_WINDOW);
    const int bands = std::min(ds.GetRasterCount(), 3);
    std::vector<int> band_list(bands);
    for (int i = 0; i < bands; ++i) band_list[i] = i + 1;

    CPLErrorReset();
    CPLErr err = CE_None;
    std::size_t wanted = 0;
    std::optional<vorn::fuzz::GuardedBuffer> buffer;
    switch (how) {
        case Read::direct:
        case Read::converted: {
            const GDALDataType type = how == Read::direct ? h.dtype : GDT_CFloat64;
            const std::size_t ts = static_cast<std::size_t>(GDALGetDataTypeSizeBytes(type));
            wanted = std::size_t(w) * rows * bands * ts;
            buffer.emplace(wanted);
            err = ds.RasterIO(GF_Read, 0, 0, w, rows, buffer->data(), w, rows, type, bands,
                              band_list.data(), ts, ts * w, ts * w * rows, nullptr);
            break;
        }
        case Read::resampled: {
            GDALRasterIOExtraArg extra;
            INIT_RASTERIO_EXTRA_ARG(extra);
            extra.eResampleAlg = GRIORA_Bilinear;
            const int bw = (w + 1) / 2, bh = (rows + 1) / 2;
            wanted = std::size_t(bw) * bh * bands * 8;
            buffer.emplace(wanted);
            err = ds.RasterIO(GF_Read, 0, 0, w, rows, buffer->data(), bw, bh, GDT_Float64, bands,
                              band_list.data(), 8, 8 * bw, 8 * bw * bh, &extra);
            break;
        }
        case Read::block:
            wanted = h.tile_bytes;
            buffer.emplace(wanted);
            err = ds.GetRasterBand(bands)->ReadBlock(0, 0, buffer->data());
            break;
    }
    require(buffer->intact(), "written outside the buffer");
    if (err != CE_None) {
        // On the pool the decoder's message is raised on a worker thread.
        const bool on_pool = static_cast<vorn::Image&>(ds).pool() != nullptr;
        require(on_pool || (CPLGetLastErrorType() == CE_Failure && *CPLGetLastErrorMsg() != '\0'),
                "failure without a message");
        return;
    }
    if (own_blob && how == Read::direct) {
        const auto layout = vorn::test::layout_of("b y x", 1, bands, rows, w);
        const auto want = vorn::test::expected_window(fixture().pattern, band_list, 0, rows, 0, w, layout);
        require(std::memcmp(buffer->data(), want.data(), want.size()) == 0, "pixels differ");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return vorn::fuzz::start(seeds()); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool encode_here = data[0] & 1;
    const auto how = static_cast<Read>((data[0] >> 1) & 3);
    std::size_t at = 2;
    std::optional<std::string> threads;
    if (data[1] != 255) {
        const std::size_t n = std::min<std::size_t>(data[1], size - at);
        threads.emplace(reinterpret_cast<const char*>(data + at), n);
        threads->resize(std::strlen(threads->c_str()));
        at += n;
    }
    const auto header = vorn::fuzz::as_bytes(data + at, size - at);
    std::string header_text = encode_here ? vorn::test::base64(header)
                                          : std::string(reinterpret_cast<const char*>(data + at), size - at);
    header_text.resize(std::strlen(header_text.c_str()));

    static const vorn::fuzz::MemFile file("/vsimem/vorn_fuzz_driver.tif", fixture().file);
    std::vector<std::string> options{std::string("VORN_HEADER=") + header_text};
    if (threads) options.push_back(std::string("NUM_THREADS=") + *threads);
    std::vector<const char*> oo;
    for (const auto& o : options) oo.push_back(o.c_str());
    oo.push_back(nullptr);
    const char* const drivers[] = {"VORN", nullptr};
    CPLErrorReset();
    GDALDatasetUniquePtr ds(GDALDataset::Open(file.path().c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY,
                                              drivers, oo.data(), nullptr));
    if (!ds) {
        require(CPLGetLastErrorType() == CE_Failure, "open refused without a failure");
        return 0;
    }
    const bool own_blob = encode_here && std::ranges::equal(header, fixture().blob);
    read_some(*ds, how, own_blob);
    return 0;
}
