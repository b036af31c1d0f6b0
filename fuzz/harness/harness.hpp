// What the fuzz targets share: quiet GDAL, files in GDAL's memory file
// system, fixtures written by the project's own writer, destinations with
// guard bytes, and writing a target's seed corpus on request.
#pragma once

#include "support/fixtures.hpp"

#include <vorn/vorn.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vorn::fuzz {

using Bytes = std::vector<std::byte>;

inline std::span<const std::byte> as_bytes(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const std::byte*>(data), size};
}

// Registers the driver, silences GDAL's printing and starts the shared pool
// with two workers, so no input can make it spawn hundreds of threads; then
// writes the target's seeds if asked (see write_seeds_if_asked). Returns 0,
// for LLVMFuzzerInitialize to return.
using Seeds = std::vector<std::pair<std::string, std::vector<std::byte>>>;
int start(const Seeds& seeds);

// A file in /vsimem/ over the caller's bytes (not copied), removed on scope exit.
class MemFile {
public:
    MemFile(std::string path, std::span<const std::byte> bytes);
    ~MemFile();
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A conforming file written into memory: its pixels, blob and bytes.
struct Fixture {
    test::Pattern pattern;
    Bytes blob;
    Header header;
    Bytes file;

    // Header and directory: everything before the first tile.
    std::span<const std::byte> prefix() const {
        return std::span(file).first(static_cast<std::size_t>(header.first_tile_offset));
    }
    std::span<const std::byte> tiles() const {
        return std::span(file).subspan(static_cast<std::size_t>(header.first_tile_offset));
    }
};

Fixture make_fixture(GDALDataType dtype, std::uint32_t width, std::uint32_t height,
                     std::uint16_t bands, std::uint16_t tile_width, std::uint16_t tile_height);

// A destination with guard bytes on both sides; intact() tells whether
// anything was written outside it.
class GuardedBuffer {
public:
    explicit GuardedBuffer(std::size_t size);
    std::byte* data() { return bytes.data() + GUARD; }
    std::size_t size() const { return bytes.size() - 2 * GUARD; }
    bool intact() const;

private:
    static constexpr std::size_t GUARD = 64;
    static constexpr std::byte FILL{0xA5};
    Bytes bytes;
};

// When VORN_FUZZ_WRITE_SEEDS names a folder, writes the seeds there and
// ends the process; otherwise does nothing. Seeds are (file name, bytes).
void write_seeds_if_asked(const Seeds& seeds);

// The calling thread's last error of the C interface, empty when none.
std::string last_error();

// The conditions every target checks, ending the run with a message.
[[noreturn]] void fail(const std::string& what);
inline void require(bool condition, const std::string& what) {
    if (!condition) fail(what);
}

}  // namespace vorn::fuzz
