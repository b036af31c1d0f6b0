#include "geo/directory_view.hpp"

#include "platform/file_handle.hpp"
#include "platform/gdal_errors.hpp"
#include "platform/network.hpp"
#include "platform/le.hpp"
#include "platform/regular_file.hpp"
#include "tiff/directory.hpp"

#include <cpl_error.h>
#include <cpl_vsi.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace vorn::geo {

namespace {

constexpr std::uint64_t MAX_ENTRIES = 4096;
// Bounds the first directory's offset, the size of a single value and the end of the copy, each to
// 67,108,864 bytes.
constexpr std::uint64_t MAX_DIRECTORY_BYTES = std::uint64_t{64} << 20;
constexpr std::uint16_t COMPRESSION_NONE = 1;

// Tags without which the image cannot be described: failing to read one
// fails the view, any other one is only left out.
bool is_image_tag(std::uint16_t tag) {
    switch (tag) {
        case tiff::tag::IMAGE_WIDTH: case tiff::tag::IMAGE_LENGTH:
        case tiff::tag::BITS_PER_SAMPLE: case tiff::tag::COMPRESSION:
        case tiff::tag::SAMPLES_PER_PIXEL: case tiff::tag::PLANAR_CONFIGURATION:
        case tiff::tag::TILE_WIDTH: case tiff::tag::TILE_LENGTH:
        case tiff::tag::TILE_OFFSETS: case tiff::tag::TILE_BYTE_COUNTS:
        case tiff::tag::SAMPLE_FORMAT:
            return true;
        default:
            return false;
    }
}

struct Copy {
    std::vector<std::byte> bytes;
    std::vector<std::string> warnings;
};

// Header, first directory and each out-of-line value appended after it, with
// value offsets rewritten to their place in the copy.
std::unexpected<Error> refused(const std::string& why) {
    return std::unexpected(Error{Cause::not_conforming, why});
}

std::expected<Copy, Error> directory_copy(const char* path) {
    // A FIFO or a device is not opened: the open would wait, or reads never end.
    if (const auto what = not_regular_file(path))
        return std::unexpected(Error{Cause::cannot_open, std::string("cannot open ") + path + " (" +
                                                             std::string(*what) +
                                                             ", not a regular file)"});
    const bool remote = is_remote(path);
    std::string cause;
    const FileHandle file = net::open_file(path, &cause);
    if (!file)
        return std::unexpected(Error{Cause::cannot_open, std::string("cannot open ") + path +
                                                             (cause.empty() ? "" : ": " + cause)});

    // Behind a network a header that cannot be read says why (the HTTP
    // status, a timeout) rather than what it is not.
    const auto head = [&] {
        if (!remote) return tiff::read_big_header(file);
        const net::DebugLinesOnThisThread debug_lines;
        net::KeepRequestCause met;
        const GdalErrorGuard guard(met);
        auto h = tiff::read_big_header(file);
        if (!h) {
            char text[sizeof met.message + 32];
            net::describe_cause(met, text, sizeof text);
            cause = text;
        }
        return h;
    }();
    if (!head && !cause.empty())
        return std::unexpected(Error{Cause::unreadable, "cannot read the header: " + cause});
    if (!head || !head->little_endian_big()) return refused("not a little-endian BigTIFF");
    if (head->first_directory > MAX_DIRECTORY_BYTES) return refused("directory out of range");
    const auto entries = tiff::read_big_directory(file, head->first_directory, MAX_ENTRIES);
    if (!entries) return refused("directory out of range");

    Copy out;
    std::vector<tiff::Entry> kept;
    std::vector<std::byte> values;
    const std::uint64_t count = entries->size();
    const std::uint64_t values_start = tiff::HEADER_BYTES + 8 + count * tiff::ENTRY_BYTES + 8;
    for (tiff::Entry e : *entries) {
        auto skip = [&](const char* why) -> std::expected<void, std::string> {
            if (is_image_tag(e.tag)) return std::unexpected(why);
            out.warnings.push_back("TIFF tag " + std::to_string(e.tag) + " left out: " + why);
            return {};
        };
        const std::uint64_t unit = tiff::type_size(e.type);
        if (unit == 0 || e.count > MAX_DIRECTORY_BYTES / unit) {
            if (auto r = skip("directory too large"); !r) return refused(r.error());
            continue;
        }
        const std::uint64_t size = e.count * unit;
        if (e.tag == tiff::tag::COMPRESSION && unit == 2 && e.count == 1)
            le::store(e.value.data(), COMPRESSION_NONE);
        if (size > 8) {
            const std::uint64_t at = values_start + values.size();
            if (at + size > MAX_DIRECTORY_BYTES) {
                if (auto r = skip("directory too large"); !r) return refused(r.error());
                continue;
            }
            values.resize(values.size() + size + (size & 1));  // values start on a word
            if (!file.read_exact(e.offset(), values.data() + (at - values_start), size)) {
                values.resize(at - values_start);
                if (auto r = skip("directory out of range"); !r) return refused(r.error());
                continue;
            }
            le::store(e.value.data(), at);
        }
        kept.push_back(e);
    }

    // Entries left out shrink the directory; the values move up with it.
    const std::uint64_t shift = (count - kept.size()) * tiff::ENTRY_BYTES;
    out.bytes.resize(tiff::HEADER_BYTES + 8 + kept.size() * tiff::ENTRY_BYTES + 8);
    std::byte* p = out.bytes.data();
    tiff::encode_head(p, kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        tiff::Entry& e = kept[i];
        if (e.count * tiff::type_size(e.type) > 8) le::store(e.value.data(), e.offset() - shift);
        tiff::encode_entry(e, p + tiff::HEADER_BYTES + 8 + i * tiff::ENTRY_BYTES);
    }
    // The next-directory offset stays 0.
    out.bytes.insert(out.bytes.end(), values.begin(), values.end());
    return out;
}

std::string next_view_name() {
    // Atomic, so that views opened on several threads at once get different names.
    static std::atomic<std::uint64_t> counter{0};
    return "/vsimem/vorn_georef_" + std::to_string(counter.fetch_add(1)) + ".tif";
}

}  // namespace

std::expected<std::unique_ptr<DirectoryView>, Error> DirectoryView::open(const char* path) {
    auto copy = directory_copy(path);
    if (!copy) return std::unexpected(copy.error());

    std::unique_ptr<DirectoryView> view(new DirectoryView);
    view->bytes_ = std::move(copy->bytes);
    view->warnings_ = std::move(copy->warnings);
    view->name_ = next_view_name();
    if (GDALGetDriverByName("GTiff") == nullptr) GDALAllRegister();
    VSILFILE* mem = VSIFileFromMemBuffer(view->name_.c_str(),
                                         reinterpret_cast<GByte*>(view->bytes_.data()),
                                         view->bytes_.size(), FALSE);
    if (mem == nullptr) return refused("GDAL cannot read the file's directory");
    VSIFCloseL(mem);  // the in-memory file stays until the destructor unlinks it

    const char* const gtiff_only[] = {"GTiff", nullptr};
    // Only the file's own tags: the copy has no side files.
    const char* const options[] = {"GEOREF_SOURCES=INTERNAL", nullptr};
    {
        const auto listening = view->listen();
        view->dataset_.reset(GDALDataset::FromHandle(GDALOpenEx(
            view->name_.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, gtiff_only, options, nullptr)));
    }
    if (!view->dataset_) return refused("GDAL cannot read the file's directory");
    // libtiff asks for tiles of multiples of 16 pixels; a conforming file's
    // may be of any size from 1 to 65535, which the reader reads as well.
    std::erase_if(view->warnings_, [](const std::string& w) {
        return w.find("Nonstandard tile width") != std::string::npos ||
               w.find("Nonstandard tile length") != std::string::npos;
    });
    return view;
}

DirectoryView::~DirectoryView() {
    // Closed before its file is unlinked; bytes_ is freed only after this body, when the members
    // are destroyed.
    dataset_.reset();
    if (!name_.empty()) VSIUnlink(name_.c_str());
}

}  // namespace vorn::geo
