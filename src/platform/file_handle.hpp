// The one owner of an open GDAL file handle: opened by name, closed once,
// read at positions. Every module that opens a file itself goes through it.
#pragma once

#include <cpl_vsi.h>
#include <cpl_vsi_virtual.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace vorn {

// Bytes read from offset into dst: pread where the handle has it (no seek,
// so callable from many threads), else seek then read. Fewer than size when
// the file ends first, 0 when the seek fails.
inline std::size_t positioned_read(VSIVirtualHandle& handle, bool has_pread,
                                   std::uint64_t offset, void* dst, std::size_t size) {
    if (has_pread) {
        // GDAL's local files hand back pread's -1 (a directory, an I/O error)
        // as a huge count: nothing was read.
        const std::size_t got = handle.PRead(dst, size, offset);
        return got <= size ? got : 0;
    }
    if (handle.Seek(offset, SEEK_SET) != 0) return 0;
    return handle.Read(dst, 1, size);
}

// Whether path lies behind a network file system (/vsicurl/, /vsis3/, ...),
// where each request costs a round trip: the one test of it.
inline bool is_remote(const char* path) {
    return path != nullptr && *path != '\0' && !VSIIsLocal(path);
}

class FileHandle {
public:
    FileHandle() = default;
    // Null handle when the file cannot be opened in this mode ("rb", "wb").
    FileHandle(const char* path, const char* mode) : file(VSIFOpenL(path, mode)) {}
    // Takes over a handle opened elsewhere (null: no file).
    explicit FileHandle(VSILFILE* adopted) : file(adopted) {}
    ~FileHandle() { close(); }
    FileHandle(FileHandle&& other) noexcept : file(std::exchange(other.file, nullptr)) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            close();
            file = std::exchange(other.file, nullptr);
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    explicit operator bool() const { return file != nullptr; }
    VSILFILE* get() const { return file; }
    VSIVirtualHandle& handle() const { return *reinterpret_cast<VSIVirtualHandle*>(file); }

    // Seek then read, one thread at a time: small scattered reads (a
    // directory and its values) then come from the cache of GDAL's network
    // handles instead of one request each. Fewer than size bytes when the
    // file ends first, 0 when the seek fails.
    std::size_t read_at(std::uint64_t offset, void* dst, std::size_t size) const {
        return positioned_read(handle(), false, offset, dst, size);
    }
    // Whether all size bytes at offset were read.
    bool read_exact(std::uint64_t offset, void* dst, std::size_t size) const {
        return read_at(offset, dst, size) == size;
    }
    // Whether all size bytes were written at the current position.
    bool write(const void* src, std::size_t size) const {
        return VSIFWriteL(src, 1, size, file) == size;
    }

    // Closes now; false when the close (the last flush of a written file) fails.
    bool close() {
        return file == nullptr || VSIFCloseL(std::exchange(file, nullptr)) == 0;
    }

private:
    VSILFILE* file = nullptr;
};

}  // namespace vorn
