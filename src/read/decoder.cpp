// One tile job into pixels: read the compressed bytes, decompress them with
// the thread's own OpenZL context, check the shape, place the window's part.
#include "platform/file_handle.hpp"
#include "platform/stream_copy.hpp"
#include "read/decoder.hpp"
#include "read/openzl_decoding.hpp"
#include "read/process.hpp"
#include "read/tile_failure.hpp"

#include <vorn/engine.hpp>

#include <cpl_error.h>
#include <cpl_vsi_virtual.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

namespace vorn {

FileReader::FileReader(VSIVirtualHandle* handle, std::string path)
    : handle(handle),
      use_pread(handle->HasPRead()),
      remote_(is_remote(path.c_str())),
      path_(std::move(path)) {}

std::size_t FileReader::read_at(std::uint64_t offset, std::size_t size, std::byte* dst) {
    if (use_pread) return positioned_read(*handle, true, offset, dst, size);
    std::lock_guard lock(mutex);  // seek and read must stay together
    return positioned_read(*handle, false, offset, dst, size);
}

namespace {

// A buffer that only grows. New bytes are left uninitialised: a byte count
// from a damaged spec may ask for up to 4 GiB, and then only the bytes the
// file really holds are ever touched.
class ScratchBuffer {
public:
    std::byte* data() const { return bytes.get(); }

    bool grow(std::size_t size) noexcept {
        if (size <= capacity) return true;
        const std::size_t wanted = std::max(size, capacity + capacity / 2);
        std::unique_ptr<std::byte[]> bigger(new (std::nothrow) std::byte[wanted]);
        if (!bigger) return false;
        bytes = std::move(bigger);
        capacity = wanted;
        return true;
    }

private:
    std::unique_ptr<std::byte[]> bytes;
    std::size_t capacity = 0;
};

// The decoder's per-thread state: made on the thread's first tile, freed when
// the thread ends. The buffers only grow, so a warm thread allocates nothing.
struct DecodeScratch {
    const OpenzlDecoding& zl = openzl_decoding();
    ZL_DCtx* dctx = zl.dctx_create();
    ScratchBuffer compressed;
    ScratchBuffer tile;

    DecodeScratch() {
        // OpenZL's default heap arena mallocs and frees its intermediate
        // streams on every frame, which costs fresh zeroed pages per tile
        // whenever glibc hands the memory back; the stack arena keeps it for
        // the next frame. Decoding is the same either way, so a refusal is
        // harmless.
        if (dctx != nullptr) (void)zl.dctx_set_stream_arena(dctx, ZL_DataArenaType_stack);
    }
    DecodeScratch(const DecodeScratch&) = delete;
    DecodeScratch& operator=(const DecodeScratch&) = delete;
    ~DecodeScratch() { zl.dctx_free(dctx); }
};

// A context made before a fork belongs to the parent: the child that
// inherited this thread makes its own.
struct ThreadScratch {
    std::optional<DecodeScratch> scratch;
    std::uint64_t made_in = 0;
};

DecodeScratch& thread_scratch() {
    thread_local ThreadScratch mine;
    const std::uint64_t generation = fork_generation();
    if (!mine.scratch || mine.made_in != generation) {
        mine.scratch.emplace();
        mine.made_in = generation;
    }
    return *mine.scratch;
}

// One sample at a time, for destinations whose columns are not adjacent; the
// sample size is a constant so each copy is a single load and store.
template <std::size_t S>
void copy_strided(const TileJob& job, const std::byte* src_row, std::size_t tile_row_bytes) {
    std::byte* dst_row = job.copy_dst;
    for (std::uint32_t r = 0; r < job.rows; ++r) {
        const std::byte* src = src_row;
        std::byte* dst = dst_row;
        for (std::uint32_t c = 0; c < job.cols; ++c) {
            std::memcpy(dst, src, S);
            src += S;
            dst += job.pixel_stride;
        }
        src_row += tile_row_bytes;
        dst_row += job.line_stride;
    }
}

}  // namespace

namespace {

std::unexpected<TileFailure> failure(TileFailure::Kind kind, const TileJob& job, const TileSpec& spec) {
    TileFailure f;
    f.kind = kind;
    f.job = job;
    f.spec = spec;
    return std::unexpected(f);
}

}  // namespace

namespace {

// Decompresses one frame into out (spec.tile_bytes of room) and checks that
// it is the tile the spec promises.
TileResult decompress(DecodeScratch& scratch, const TileJob& job, const TileSpec& spec,
                      const std::byte* compressed, std::byte* out) {
    using Kind = TileFailure::Kind;
    ZL_OutputInfo info{};
    const ZL_Report report = scratch.zl.decompress_typed(scratch.dctx, &info, out, spec.tile_bytes,
                                                         compressed, job.compressed_bytes);
    if (ZL_isError(report)) {
        // The error's name, not its context string: that one is a multi-line
        // trace through OpenZL's sources.
        auto f = failure(Kind::corrupt_frame, job, spec);
        const char* name = scratch.zl.error_code_to_string(ZL_errorCode(report));
        std::snprintf(f.error().detail, sizeof f.error().detail, "%s",
                      name != nullptr ? name : "unknown error");
        return f;
    }
    if (info.type != ZL_Type_numeric || info.fixedWidth != spec.bytes_per_sample ||
        info.decompressedByteSize != spec.tile_bytes) {
        auto f = failure(Kind::unexpected_output, job, spec);
        f.error().type = static_cast<std::uint32_t>(info.type);
        f.error().width = static_cast<std::uint32_t>(info.fixedWidth);
        f.error().bytes = info.decompressedByteSize;
        return f;
    }
    return {};
}

// The job's compressed bytes, read into the thread's scratch.
TileResult read_compressed(DecodeScratch& scratch, const TileJob& job, const TileSpec& spec) {
    using Kind = TileFailure::Kind;
    if (!scratch.compressed.grow(job.compressed_bytes))
        return failure(Kind::no_compressed_scratch, job, spec);
    const std::size_t got = job.reader->read_at(job.offset, job.compressed_bytes,
                                                scratch.compressed.data());
    if (got != job.compressed_bytes) {
        auto f = failure(Kind::short_read, job, spec);
        f.error().bytes = got;
        return f;
    }
    return {};
}

}  // namespace

TileResult decode_tile_bytes(const TileJob& job, const TileSpec& spec, const std::byte* compressed) {
    using Kind = TileFailure::Kind;
    DecodeScratch& scratch = thread_scratch();
    if (scratch.dctx == nullptr) return failure(Kind::no_context, job, spec);
    std::byte* out = job.direct_dst;
    if (out == nullptr) {
        if (!scratch.tile.grow(spec.tile_bytes)) return failure(Kind::no_tile_scratch, job, spec);
        out = scratch.tile.data();
    }
    if (auto decoded = decompress(scratch, job, spec, compressed, out); !decoded) return decoded;
    if (job.direct_dst == nullptr)
        copy_tile_part(job, spec.tile_width, spec.bytes_per_sample, scratch.tile.data());
    if (spec.sink != nullptr) spec.sink->take(job, out);
    return {};
}

TileResult try_decode_shared_tile(std::span<const TileJob* const> jobs, const TileSpec& spec) {
    DecodeScratch& scratch = thread_scratch();
    if (scratch.dctx == nullptr) return failure(TileFailure::Kind::no_context, *jobs.front(), spec);
    if (auto read = read_compressed(scratch, *jobs.front(), spec); !read) return read;
    return decode_shared_tile_bytes(jobs, spec, scratch.compressed.data());
}

TileResult decode_shared_tile_bytes(std::span<const TileJob* const> jobs, const TileSpec& spec,
                                    const std::byte* compressed) {
    using Kind = TileFailure::Kind;
    const TileJob& first = *jobs.front();
    DecodeScratch& scratch = thread_scratch();
    if (scratch.dctx == nullptr) return failure(Kind::no_context, first, spec);
    if (!scratch.tile.grow(spec.tile_bytes)) return failure(Kind::no_tile_scratch, first, spec);
    const std::byte* tile = scratch.tile.data();
    if (auto decoded = decompress(scratch, first, spec, compressed, scratch.tile.data()); !decoded)
        return decoded;
    for (const TileJob* job : jobs) place_decoded_tile(*job, spec, tile);
    if (spec.sink != nullptr) spec.sink->take(first, tile);
    return {};
}

void place_decoded_tile(const TileJob& job, const TileSpec& spec, const std::byte* tile) {
    if (job.direct_dst != nullptr)
        std::memcpy(job.direct_dst, tile, spec.tile_bytes);
    else
        copy_tile_part(job, spec.tile_width, spec.bytes_per_sample, tile);
}

TileResult try_decode_tile(const TileJob& job, const TileSpec& spec) {
    using Kind = TileFailure::Kind;
    DecodeScratch& scratch = thread_scratch();
    if (scratch.dctx == nullptr) return failure(Kind::no_context, job, spec);
    if (auto read = read_compressed(scratch, job, spec); !read) return read;
    return decode_tile_bytes(job, spec, scratch.compressed.data());
}

bool decode_tile(const TileJob& job, const TileSpec& spec) {
    const auto decoded = try_decode_tile(job, spec);
    if (decoded) return true;
    raise_failure(decoded.error());
    return false;
}

namespace {

// A part this large goes to memory that is not in cache: streamed.
constexpr std::size_t STREAM_MIN_BYTES = 256 * 1024;

void copy_rows(const TileJob& job, const std::byte* src_row, std::size_t tile_row_bytes,
               std::size_t row_bytes) {
    std::byte* dst_row = job.copy_dst;
    if (std::size_t{job.rows} * row_bytes >= STREAM_MIN_BYTES) {
        for (std::uint32_t r = 0; r < job.rows; ++r) {
            stream_copy(dst_row, src_row, row_bytes);
            src_row += tile_row_bytes;
            dst_row += job.line_stride;
        }
        stream_fence();  // streamed lines are visible before the job counts as done
        return;
    }
    for (std::uint32_t r = 0; r < job.rows; ++r) {
        std::memcpy(dst_row, src_row, row_bytes);
        src_row += tile_row_bytes;
        dst_row += job.line_stride;
    }
}

}  // namespace

void copy_tile_part(const TileJob& job, std::uint16_t tile_width, std::uint8_t bytes_per_sample,
                    const std::byte* tile) {
    const std::size_t s = bytes_per_sample;
    const std::size_t tile_row_bytes = std::size_t{tile_width} * s;
    const std::byte* src_row = tile + job.row_in_tile * tile_row_bytes + job.col_in_tile * s;
    if (job.pixel_stride == static_cast<std::int64_t>(s))
        return copy_rows(job, src_row, tile_row_bytes, job.cols * s);
    switch (s) {
        case 1: return copy_strided<1>(job, src_row, tile_row_bytes);
        case 2: return copy_strided<2>(job, src_row, tile_row_bytes);
        case 4: return copy_strided<4>(job, src_row, tile_row_bytes);
        case 8: return copy_strided<8>(job, src_row, tile_row_bytes);
        default: return copy_strided<16>(job, src_row, tile_row_bytes);
    }
}

}  // namespace vorn
