/*
 * Prepares a fuzzing process and supplies the in-memory files, fixtures and guarded buffers its
 * checks run on. A target calls start with its seeds already built, so any make_fixture call made
 * for them runs before the driver is registered here. Failed checks end in fail, which aborts the
 * process so that libFuzzer reports the input as a crash.
 */
#include "harness/harness.hpp"

#include "platform/pool.hpp"

#include <vorn/driver.hpp>

#include <cpl_error.h>
#include <cpl_vsi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vorn::fuzz {

int start(const Seeds& seeds) {
    CPLSetErrorHandler(CPLQuietErrorHandler);
    GDALRegister_VORN();
    (void)shared_pool(2);
    // Comes last because it may end the process instead of returning.
    write_seeds_if_asked(seeds);
    return 0;
}

MemFile::MemFile(std::string path, std::span<const std::byte> bytes) : path_(std::move(path)) {
    // GDAL only reads through the handle: the bytes are not written.
    auto* data = reinterpret_cast<GByte*>(const_cast<std::byte*>(bytes.data()));
    // FALSE leaves the bytes owned by the caller, who must keep them alive as long as this object;
    // closing the handle does not remove the file.
    VSIFCloseL(VSIFileFromMemBuffer(path_.c_str(), data, bytes.size(), FALSE));
}

MemFile::~MemFile() { VSIUnlink(path_.c_str()); }

Fixture make_fixture(GDALDataType dtype, std::uint32_t width, std::uint32_t height,
                     std::uint16_t bands, std::uint16_t tile_width, std::uint16_t tile_height) {
    Fixture f;
    f.pattern = test::make_pattern(dtype, width, height, bands);
    const std::string path = "/vsimem/vorn_fuzz_fixture.tif";
    f.blob = test::write_fixture(path, f.pattern, tile_width, tile_height);
    vsi_l_offset size = 0;
    // FALSE leaves the buffer with the memory file, so its bytes must be copied out before the
    // unlink below frees them.
    const GByte* data = VSIGetMemFileBuffer(path.c_str(), &size, FALSE);
    if (data == nullptr) throw std::runtime_error("fixture not in memory");
    f.file.assign(reinterpret_cast<const std::byte*>(data),
                  reinterpret_cast<const std::byte*>(data) + size);
    VSIUnlink(path.c_str());
    auto h = parse_blob(f.blob);
    if (!h) throw std::runtime_error("fixture blob rejected");
    f.header = std::move(*h);
    return f;
}

// A size of 10 allocates 138 bytes: 64 of guard, 10 usable, 64 of guard.
GuardedBuffer::GuardedBuffer(std::size_t size) : bytes(size + 2 * GUARD, FILL) {}

bool GuardedBuffer::intact() const {
    const auto is_fill = [](std::byte b) { return b == FILL; };
    return std::all_of(bytes.begin(), bytes.begin() + GUARD, is_fill) &&
           std::all_of(bytes.end() - GUARD, bytes.end(), is_fill);
}

void write_seeds_if_asked(const Seeds& seeds) {
    const char* dir = std::getenv("VORN_FUZZ_WRITE_SEEDS");
    if (dir == nullptr) return;
    std::filesystem::create_directories(dir);
    for (const auto& [name, bytes] : seeds) {
        std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    std::fprintf(stderr, "wrote %zu seeds to %s\n", seeds.size(), dir);
    // Exits here so that no fuzzing starts after the seeds are written.
    std::exit(0);
}

std::string last_error() {
    const char* m = vorn_last_error();
    return m != nullptr ? m : "";
}

void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::abort();
}

}  // namespace vorn::fuzz
