// The parts of a window read that the stack and batch reads share: the
// checks, the open file with its reader and the plan into a layout.
#pragma once

#include "platform/error.hpp"
#include "platform/file_handle.hpp"
#include "platform/regular_file.hpp"

#include <vorn/engine.hpp>

#include <expected>
#include <memory>
#include <string>

namespace vorn {

// Whether the bands and the window fit the header (out of range, else).
std::expected<void, Error> check_window(const Header& header, std::span<const int> bands, int y,
                                        int h, int x, int w);

// Whether every image agrees with image 1 on what a shared buffer needs
// (size, tiles, bands, sample type); else a mismatch naming the first
// difference, "image k: ...".
std::expected<void, Error> check_stack(std::span<const Header* const> headers);

// An open file and the reader of its tiles; the reader goes first.
class OpenFile {
public:
    // A path that is not a regular file is refused before it is opened (a
    // FIFO's open would wait for a writer); a failed open says why (the
    // system's reason, or for a file behind a network its HTTP status or
    // curl's message).
    static std::expected<std::unique_ptr<OpenFile>, Error> open(const char* path);
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    FileReader& reader() { return *reader_; }

private:
    OpenFile(FileHandle file, const char* path);
    FileHandle file_;
    std::unique_ptr<FileReader> reader_;
};

// e, its message led by what it belongs to: within("image", 2, e) is
// "image 2: " and e's message.
Error within(const char* what, std::size_t number, Error e);

// Opens the distinct files behind a network among paths all at once, on
// threads of their own, and closes them: GDAL keeps what an open learns of a URL
// (its size, its first bytes), so the opens that follow one after another
// (OpenFile::open, in selection order) ask the network nothing more, and a
// read of many cold files costs one round of opens, not one each. A failed
// one the open that follows asks again (open_network_file), naming its cause.
void open_ahead(std::span<const char* const> paths);

Plan plan_into_layout(const Header& header, FileReader& reader, std::span<const int> bands, int y,
                      int h, int x, int w, const LayoutPlan& layout, std::byte* dst);

}  // namespace vorn
