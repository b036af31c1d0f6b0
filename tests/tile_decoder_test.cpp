// The tile decoder on frames made in memory: in-place and scratch decodes,
// the copy step, every failure with its one GDAL message, and reads through
// a handle without positioned reads.
#include "read/tile_failure.hpp"
#include "support/mem_file.hpp"
#include "write/tile_codec.hpp"

#include <vorn/engine.hpp>

#include <cpl_error.h>
#include <cpl_vsi.h>
#include <cpl_vsi_virtual.h>
#include <openzl/openzl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::byte>;

// Compresses count samples of width bytes each as numeric data, with a new compressor per call.
// The width is recorded in the frame, which lets the failure cases build frames of the right size
// but the wrong width.
Bytes frame_of(const void* samples, std::size_t width, std::size_t count) {
    vorn::TileCompressor compressor;
    Bytes frame;
    auto r = compressor.compress(samples, width, count, frame);
    if (!r) throw std::runtime_error(r.error());
    return frame;
}

// A frame whose single output is serial (untyped) bytes.
Bytes serial_frame(const Bytes& bytes) {
    ZL_CCtx* cctx = ZL_CCtx_create();
    Bytes frame(ZL_compressBound(bytes.size()));
    // The version is the one vorn reports. If setting it fails, compression is skipped and the
    // same check below reports the error.
    ZL_Report r = ZL_CCtx_setParameter(cctx, ZL_CParam_formatVersion, vorn::openzl_format_version());
    if (!ZL_isError(r))
        r = ZL_CCtx_compress(cctx, frame.data(), frame.size(), bytes.data(), bytes.size());
    // Freed before the error check, so the throw does not leak the context.
    ZL_CCtx_free(cctx);
    if (ZL_isError(r)) throw std::runtime_error("serial compression failed");
    // The buffer was sized for the worst case; this cuts it to the bytes actually written.
    frame.resize(ZL_validResult(r));
    return frame;
}

using vorn::test::MemFile;

struct Failure {
    CPLErrorNum number;
    std::string text;
};

// The GDAL failures raised on this thread while alive.
class Failures {
public:
    // CPL keeps pushed handlers in a per-thread stack, so errors raised on other threads are not
    // collected, and instances on one thread must end in reverse order of their creation.
    Failures() { CPLPushErrorHandlerEx(collect, this); }
    ~Failures() { CPLPopErrorHandler(); }
    std::vector<Failure> list;

private:
    // Static because CPL takes a plain function pointer; the object comes back through the user
    // data given at the push.
    static void CPL_STDCALL collect(CPLErr type, CPLErrorNum number, const char* text) {
        // Warnings and debug messages are dropped, so the list length counts failures alone.
        if (type == CE_Failure)
            static_cast<Failures*>(CPLGetErrorHandlerUserData())->list.push_back({number, text});
    }
};

// 8 x 4 makes 32 samples, or 64 bytes at 16 bits.
constexpr std::uint16_t TW = 8, TH = 4;

// A job that copies columns col.. and rows row.. of a tile to dst.
vorn::TileJob part_job(void* dst, std::uint32_t col, std::uint32_t row, std::uint32_t cols,
                       std::uint32_t rows, std::int64_t pixel_stride, std::int64_t line_stride) {
    // Both strides are in bytes. The reader, offset and compressed size keep their defaults:
    // decode_tile callers fill in what they need, while copy_tile_part is handed its source
    // separately.
    vorn::TileJob job;
    job.copy_dst = static_cast<std::byte*>(dst);
    job.col_in_tile = col;
    job.row_in_tile = row;
    job.cols = cols;
    job.rows = rows;
    job.pixel_stride = pixel_stride;
    job.line_stride = line_stride;
    return job;
}

// The sample at row r, column c is base + 8r + c, so an expected value tells where it came from:
// 110 with base 100 is row 1, column 2.
std::vector<std::uint16_t> tile_samples(std::uint16_t base) {
    std::vector<std::uint16_t> v(TW * TH);
    std::iota(v.begin(), v.end(), base);
    return v;
}

// Two 8 x 4 tiles of 16-bit samples, back to back after 16 bytes of header.
struct TwoTiles {
    // The members are initialised in this order, and each later one reads those above it: samples,
    // then frames, then the file.
    std::vector<std::uint16_t> first = tile_samples(100), second = tile_samples(1000);
    Bytes frame1 = frame_of(first.data(), 2, first.size());
    Bytes frame2 = frame_of(second.data(), 2, second.size());
    Bytes file = [&] {
        // The filler makes both tile offsets non-zero, so a read that ignored the offset would not
        // find a frame.
        Bytes f(16, std::byte{0xEE});
        f.insert(f.end(), frame1.begin(), frame1.end());
        f.insert(f.end(), frame2.begin(), frame2.end());
        return f;
    }();
    vorn::TileSpec spec{TW, TH, 2, TW * TH * 2};

    // Describes only where the compressed tile lies. The caller must still set direct_dst, or
    // copy_dst with its part and strides.
    vorn::TileJob job(vorn::FileReader* reader, int which) const {
        vorn::TileJob j;
        j.reader = reader;
        j.offset = which == 0 ? 16 : 16 + frame1.size();
        j.compressed_bytes = static_cast<std::uint32_t>(which == 0 ? frame1.size() : frame2.size());
        return j;
    }
};

TEST(TileDecoder, DecodesInPlaceAndThroughScratch) {
    TwoTiles t;
    MemFile mem("decoder_ok.bin", t.file);

    std::vector<std::uint16_t> whole(TW * TH, 0xFFFF);
    auto job = t.job(mem.get(), 1);
    // With direct_dst set, the whole tile is decoded into the caller's buffer, which must hold
    // tile_bytes.
    job.direct_dst = reinterpret_cast<std::byte*>(whole.data());
    ASSERT_TRUE(vorn::decode_tile(job, t.spec));
    EXPECT_EQ(whole, t.second);

    // Columns 2..4 of rows 1..2 of the first tile into a 5-wide destination.
    std::vector<std::uint16_t> part(5 * 3, 0xFFFF);
    const auto first = t.job(mem.get(), 0);
    // Slot 5 + 1 is row 1, column 1 of the destination; samples are 2 bytes apart and rows 10. The
    // first sample copied is 100 + 8 + 2 = 110.
    job = part_job(&part[5 + 1], 2, 1, 3, 2, 2, 5 * 2);
    job.reader = first.reader;
    job.offset = first.offset;
    job.compressed_bytes = first.compressed_bytes;
    ASSERT_TRUE(vorn::decode_tile(job, t.spec));
    // Slots around the part must keep this fill, which shows that nothing outside it was written.
    const std::uint16_t F = 0xFFFF;
    const std::vector<std::uint16_t> expected{F, F,   F,   F,   F,  //
                                              F, 110, 111, 112, F,  //
                                              F, 118, 119, 120, F};
    EXPECT_EQ(part, expected);
}

TEST(TileDecoder, CopiesPartsByRowsOrBySamples) {
    std::vector<std::uint32_t> tile(TW * TH);
    std::iota(tile.begin(), tile.end(), 0u);
    const auto* src = reinterpret_cast<const std::byte*>(tile.data());

    // pixel_stride of four samples: every fourth slot, the others untouched.
    std::vector<std::uint32_t> dst(2 * 12, 7);
    auto job = part_job(dst.data() + 1, 5, 2, 3, 2, 16, 12 * 4);
    vorn::copy_tile_part(job, TW, 4, src);
    const std::vector<std::uint32_t> expected{7, 21, 7, 7, 7, 22, 7, 7, 7, 23, 7, 7,
                                              7, 29, 7, 7, 7, 30, 7, 7, 7, 31, 7, 7};
    EXPECT_EQ(dst, expected);

    // Adjacent columns: whole rows, a negative line stride turns them upside down.
    std::vector<std::uint32_t> flipped(2 * 3, 7);
    // With a negative line stride the destination must point at the last line in memory. Row 2
    // goes to slots 3 to 5, then row 3 steps back 12 bytes to slots 0 to 2.
    job.copy_dst = reinterpret_cast<std::byte*>(flipped.data() + 3);
    job.pixel_stride = 4;
    job.line_stride = -12;
    vorn::copy_tile_part(job, TW, 4, src);
    EXPECT_EQ(flipped, (std::vector<std::uint32_t>{29, 30, 31, 21, 22, 23}));
}

// Large parts take another copy path than small ones; both place exactly the
// part's bytes, whatever the destination's alignment and row length.
TEST(TileDecoder, LargeAndSmallPartsLandWhereTheStridesSay) {
    constexpr std::uint16_t tw = 600, th = 300;
    Bytes tile(std::size_t{tw} * th * 2);
    // The values repeat every 251 bytes, which does not divide the 1200-byte row, so neighbouring
    // rows differ and a shifted copy shows.
    for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<std::byte>(i * 131 % 251);
    struct Part {
        std::uint32_t col, row, cols, rows;
        std::size_t dst_offset;
        std::int64_t line_stride;
    };
    const Part parts[] = {
        {0, 0, tw, th, 0, tw * 2},              // whole tile, 360 KB
        {3, 1, 509, 290, 3, 1100},              // odd start and row length, unaligned
        {1, 0, 599, 250, 17, -1200},            // bottom-up
        {5, 7, 20, 10, 1, 45},                  // small
    };
    for (const auto& p : parts) {
        SCOPED_TRACE(p.cols);
        // Room for every row at either sign of the stride, plus a margin that must stay untouched.
        const std::size_t span = static_cast<std::size_t>(std::abs(p.line_stride)) * p.rows + 64;
        Bytes dst(span + 64, std::byte{0xCD});
        Bytes expected = dst;
        // A bottom-up part starts at its highest line: the third one at 17 + 1200 * 249 = 298817,
        // so that its last row ends up at offset 17.
        std::byte* first = dst.data() + p.dst_offset +
                           (p.line_stride < 0 ? -p.line_stride * (p.rows - 1) : 0);
        const std::size_t first_at = static_cast<std::size_t>(first - dst.data());
        // Builds the result with plain row copies, independent of the function under test.
        // Comparing whole buffers also catches writes into row gaps and margins.
        for (std::uint32_t r = 0; r < p.rows; ++r)
            std::memcpy(expected.data() + first_at + r * p.line_stride,
                        tile.data() + ((std::size_t{p.row} + r) * tw + p.col) * 2, p.cols * 2);
        const auto job = part_job(first, p.col, p.row, p.cols, p.rows, 2, p.line_stride);
        vorn::copy_tile_part(job, tw, 2, tile.data());
        EXPECT_EQ(dst, expected);
    }
}

TEST(TileDecoder, EachFailureRaisesOneMessageAndLeavesTheThreadUsable) {
    TwoTiles t;
    const std::vector<std::uint8_t> bytes8(TW * TH, 9);
    const Bytes short8 = frame_of(bytes8.data(), 1, bytes8.size() - 1);  // one byte short
    // The same 64 bytes declared as 1-byte samples: the size matches the tile and only the width
    // is wrong.
    const Bytes wide1 = frame_of(t.first.data(), 1, t.first.size() * 2);
    Bytes raw(TW * TH * 2);
    std::memcpy(raw.data(), t.first.data(), raw.size());
    // Here size and content are right, and only the output type differs from numeric.
    const Bytes serial = serial_frame(raw);
    Bytes corrupt = t.frame1;
    // The first third stays intact; XOR with a non-zero value changes every byte after it.
    for (std::size_t i = corrupt.size() / 3; i < corrupt.size(); ++i) corrupt[i] ^= std::byte{0x5A};

    struct Case {
        const char* name;
        Bytes frame;
        vorn::TileSpec spec;
        std::uint32_t extra;  // asks for more bytes than the file holds
        CPLErrorNum number;
        // Compared as a prefix. A message ending in a space must be followed by further text,
        // since the OpenZL reason after it is not spelled out here.
        std::string message;
    };
    const std::string n2 = std::to_string(TW * TH * 2);
    const std::vector<Case> cases{
        {"past the end", t.frame1, t.spec, 10, CPLE_FileIO,
         "vorn: short read at 0: " + std::to_string(t.frame1.size()) + " of " +
             std::to_string(t.frame1.size() + 10)},
        {"serial output", serial, t.spec, 0, CPLE_AppDefined,
         "vorn: unexpected tile output (type 1, width 1, size " + n2 +
             "; expected numeric width 2, size " + n2 + ")"},
        {"width 1 for 16-bit samples", wide1, t.spec, 0, CPLE_AppDefined,
         "vorn: unexpected tile output (type 4, width 1, size " + n2 +
             "; expected numeric width 2, size " + n2 + ")"},
        {"one byte short", short8, {TW, TH, 1, TW * TH}, 0, CPLE_AppDefined,
         "vorn: unexpected tile output (type 4, width 1, size " + std::to_string(TW * TH - 1) +
             "; expected numeric width 1, size " + std::to_string(TW * TH) + ")"},
        {"corrupt bytes", corrupt, t.spec, 0, CPLE_AppDefined, "vorn: OpenZL decode failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemFile mem("decoder_bad.bin", c.frame);
        Bytes out(c.spec.tile_bytes);
        // Asks for the whole tile through copy_dst and not direct_dst, with samples and rows
        // packed: strides of 2 and 16 bytes for the 16-bit cases.
        auto job = part_job(out.data(), 0, 0, c.spec.tile_width, c.spec.tile_height,
                            c.spec.bytes_per_sample, c.spec.bytes_per_sample * c.spec.tile_width);
        job.reader = mem.get();
        // The offset keeps its default, which the short-read message reports as 0. The extra 10
        // bytes push the request past the end of the file.
        job.compressed_bytes = static_cast<std::uint32_t>(c.frame.size()) + c.extra;
        // Created anew for each case, so the list holds just the messages of the one decode below.
        Failures failures;
        EXPECT_FALSE(vorn::decode_tile(job, c.spec));
        ASSERT_EQ(failures.list.size(), 1u);
        EXPECT_EQ(failures.list[0].number, c.number);
        EXPECT_EQ(failures.list[0].text.substr(0, c.message.size()), c.message);
        if (c.message.back() == ' ') {
            EXPECT_GT(failures.list[0].text.size(), c.message.size());
        }
    }
    // The same thread decodes a good tile afterwards.
    MemFile mem("decoder_after.bin", t.file);
    std::vector<std::uint16_t> whole(TW * TH);
    auto job = t.job(mem.get(), 0);
    job.direct_dst = reinterpret_cast<std::byte*>(whole.data());
    EXPECT_TRUE(vorn::decode_tile(job, t.spec));
    EXPECT_EQ(whole, t.first);
}

// What each face makes of a failed tile: GDAL's error number (the driver)
// and the read's cause, from the failure's kind and, for a request that
// failed, the HTTP status it carries, whatever its text says.
TEST(TileFailure, EachKindGivesItsErrorNumberAndCause) {
    using Kind = vorn::TileFailure::Kind;
    using vorn::Cause;
    // The two fetch_failed rows differ in status: 503 gives CPLE_HttpResponse, while status 0
    // gives CPLE_FileIO although its text also starts with "HTTP". Both have the cause unreadable.
    const struct {
        Kind kind;
        std::uint16_t http_status;
        const char* detail;
        CPLErrorNum number;
        Cause cause;
    } cases[] = {
        {Kind::fetch_failed, 503, "HTTP response code: 503", CPLE_HttpResponse, Cause::unreadable},
        {Kind::fetch_failed, 0, "HTTP/2 stream 1 was not closed cleanly", CPLE_FileIO, Cause::unreadable},
        {Kind::short_read, 0, "", CPLE_FileIO, Cause::unreadable},
        {Kind::no_context, 0, "", CPLE_OutOfMemory, Cause::out_of_memory},
        {Kind::no_tile_scratch, 0, "", CPLE_OutOfMemory, Cause::out_of_memory},
        {Kind::corrupt_frame, 0, "Corruption", CPLE_AppDefined, Cause::corrupt_tile},
        {Kind::unexpected_output, 0, "", CPLE_AppDefined, Cause::corrupt_tile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        vorn::TileFailure f;
        f.kind = c.kind;
        f.http_status = c.http_status;
        // Bounded by the size of the detail array; a longer text would be cut and still
        // terminated.
        std::snprintf(f.detail, sizeof f.detail, "%s", c.detail);
        EXPECT_EQ(vorn::error_number(f), c.number);
        const vorn::Error e = vorn::read_error(f);
        EXPECT_EQ(e.cause, c.cause);
        EXPECT_EQ(e.message, vorn::tile_message(f));
    }
}

// A memory file without positioned reads that notices when one thread's seek
// and read are split by another thread's.
class SeekReadHandle : public VSIVirtualHandle {
public:
    // Keeps a reference, so the bytes must outlive the handle.
    explicit SeekReadHandle(const Bytes& bytes) : bytes(bytes) {}
    int Seek(vsi_l_offset offset, int) override {
        // Seek opens a section that Read closes. A count other than 0 here means another thread
        // has sought and not yet finished its read.
        if (inside.fetch_add(1) != 0) interleaved = true;
        pos = offset;
        // Gives other threads a chance to run between seek and read, so missing serialisation is
        // likelier to show.
        std::this_thread::yield();
        return 0;
    }
    vsi_l_offset Tell() override { return pos; }
    size_t Read(void* dst, size_t size, size_t count) override {
        // The inner minimum keeps the subtraction from wrapping when pos is past the end: 100
        // bytes at position 120 leave 0 to read.
        const std::size_t n = std::min<std::size_t>(size * count, bytes.size() - std::min<std::size_t>(pos, bytes.size()));
        std::memcpy(dst, bytes.data() + pos, n);
        pos += n;
        // Balances the increment in Seek, so every Read must follow exactly one Seek; a second
        // Read would drive the count negative.
        inside.fetch_sub(1);
        return n / size;
    }
    size_t Write(const void*, size_t, size_t) override { return 0; }
    int Eof() override { return 0; }
    int Close() override { return 0; }
    // Pure in newer GDAL releases, plain methods in older ones.
    int Error() { return 0; }
    void ClearErr() {}

    std::atomic<bool> interleaved{false};

private:
    const Bytes& bytes;
    std::atomic<int> inside{0};
    // Not atomic: it relies on the reader letting one thread at a time through a seek and its
    // read.
    vsi_l_offset pos = 0;
};

TEST(TileDecoder, ReadsWithoutPositionedReadsAreSerialised) {
    TwoTiles t;
    SeekReadHandle handle(t.file);
    // Without this the reader could use positioned reads and the test would not reach the seek
    // path.
    ASSERT_FALSE(handle.HasPRead());
    // A single reader is shared by all four threads, as serialisation has to happen inside it.
    vorn::FileReader reader(&handle);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            std::vector<std::uint16_t> out(TW * TH);
            for (int i = 0; i < 200; ++i) {
                // Each thread alternates between the tiles, and threads with neighbouring k start
                // on different ones. A read from another thread's position would give the wrong
                // tile, and a stale buffer never matches the next one expected.
                auto job = t.job(&reader, (i + k) % 2);
                job.direct_dst = reinterpret_cast<std::byte*>(out.data());
                if (vorn::decode_tile(job, t.spec) && out == ((i + k) % 2 ? t.second : t.first))
                    ++good;
            }
        });
    for (auto& th : threads) th.join();
    // Four threads of 200 decodes each, counted only when the samples match too.
    EXPECT_EQ(good.load(), 800);
    EXPECT_FALSE(handle.interleaved.load());
}

}  // namespace
