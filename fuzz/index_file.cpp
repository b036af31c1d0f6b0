// build_blob_from_file on arbitrary bytes served from GDAL's memory file
// system: a blob or a message, the C entry point agreeing with it, and a
// blob that parse_blob reads back (or refuses only for its wider width).
#include "harness/harness.hpp"
#include "support/crafted_tiff.hpp"

#include "tiff/format.hpp"

#include <vorn.h>

#include <cstring>

namespace {

using vorn::fuzz::Bytes;
using vorn::fuzz::require;

// The writer's files up to their first tile (the indexer never reads
// further), and directories that break the profile in typical ways.
vorn::fuzz::Seeds seeds() {
    using vorn::test::conforming_tiff;
    namespace tag = vorn::tiff::tag;
    namespace type = vorn::tiff::type;
    std::vector<std::pair<std::string, Bytes>> out;
    const auto written = [&](const char* name, GDALDataType dtype, std::uint16_t bands) {
        const auto f = vorn::fuzz::make_fixture(dtype, 40, 30, bands, 16, 16);
        const auto prefix = f.prefix();
        out.emplace_back(name, Bytes(prefix.begin(), prefix.end()));
    };
    written("written_u16_3bands", GDT_UInt16, 3);
    written("written_f32_1band", GDT_Float32, 1);
    written("written_cf32_2bands", GDT_CFloat32, 2);
    const auto crafted = [&](const char* name, auto change) {
        auto t = conforming_tiff(100, 80, 32, 32, 2);
        change(t);
        out.emplace_back(name, t.bytes());
    };
    crafted("crafted_conforming", [](auto&) {});
    crafted("crafted_classic", [](auto& t) { t.version = 42; });
    crafted("crafted_big_endian", [](auto& t) { t.order[0] = t.order[1] = std::byte{0x4D}; });
    crafted("crafted_chained_ifd", [](auto& t) { t.next_ifd = 16; });
    crafted("crafted_subifds", [](auto& t) { t.set(tag::SUB_IFDS, type::LONG8, {16}); });
    crafted("crafted_stripped", [](auto& t) { t.remove(tag::TILE_WIDTH).remove(tag::TILE_LENGTH); });
    crafted("crafted_deflate", [](auto& t) { t.set(tag::COMPRESSION, type::SHORT, {8}); });
    crafted("crafted_mixed_bits", [](auto& t) { t.set(tag::BITS_PER_SAMPLE, type::SHORT, {8, 16}); });
    crafted("crafted_band_after_band", [](auto& t) { lay_tiles(t, 12, 2, 4096, 100, true); });
    crafted("crafted_offsets_past_end", [](auto& t) {
        t.set(tag::BITS_PER_SAMPLE, type::LONG8, {16, 16});
        t.find(tag::BITS_PER_SAMPLE)->value_offset = 1ull << 40;
    });
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return vorn::fuzz::start(seeds()); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vorn::fuzz::MemFile file("/vsimem/vorn_fuzz_index.tif", vorn::fuzz::as_bytes(data, size));
    const auto blob = vorn::build_blob_from_file(file.path().c_str());

    void* c_blob = nullptr;
    std::size_t c_size = 0;
    const int code = vorn_index_file(file.path().c_str(), &c_blob, &c_size);
    if (!blob) {
        require(!blob.error().empty() && blob.error().size() <= 255, "message empty or too long");
        require(code == VORN_ERR_INDEX && c_blob == nullptr, "C entry point disagrees on failure");
        require(blob.error() == vorn::fuzz::last_error(), "C entry point gives another message");
        return 0;
    }
    require(code == VORN_OK && c_size == blob->size() &&
                std::memcmp(c_blob, blob->data(), c_size) == 0,
            "C entry point gives another blob");
    vorn_free(c_blob);

    const auto header = vorn::parse_blob(*blob);
    if (!header) {
        // The indexer passes widths up to 2^32 - 1; the blob carries less.
        require(header.error() == vorn::ParseError::bad_dimensions, "indexed blob rejected");
        return 0;
    }
    require(blob->size() == 26 + 4 * std::size_t{header->tile_count}, "blob size");
    return 0;
}
