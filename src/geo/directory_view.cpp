#include "geo/directory_view.hpp"

#include "platform/file_handle.hpp"
#include "spec/le.hpp"
#include "spec/tiff_format.hpp"

#include <cpl_error.h>
#include <cpl_vsi.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace vorn::geo {

namespace {

constexpr std::uint64_t MAX_ENTRIES = 4096;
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
std::expected<Copy, std::string> directory_copy(const char* path) {
    const FileHandle file(path, "rb");
    if (!file) return std::unexpected(std::string("cannot open ") + path);

    std::byte head[tiff::HEADER_BYTES];
    if (!file.read_exact(0, head, sizeof head) ||
        le::load<std::uint16_t>(head) != tiff::BYTE_ORDER_II ||
        le::load<std::uint16_t>(head + 2) != tiff::VERSION_BIG ||
        le::load<std::uint16_t>(head + 4) != tiff::OFFSET_SIZE)
        return std::unexpected("not a little-endian BigTIFF");
    const std::uint64_t ifd = le::load<std::uint64_t>(head + 8);
    std::byte count_bytes[8];
    if (ifd > MAX_DIRECTORY_BYTES || !file.read_exact(ifd, count_bytes, 8))
        return std::unexpected("directory out of range");
    const std::uint64_t count = le::load<std::uint64_t>(count_bytes);
    if (count == 0 || count > MAX_ENTRIES) return std::unexpected("directory out of range");
    std::vector<std::byte> entries(count * tiff::ENTRY_BYTES);
    if (!file.read_exact(ifd + 8, entries.data(), entries.size()))
        return std::unexpected("directory out of range");

    Copy out;
    std::vector<std::byte> kept;
    std::vector<std::byte> values;
    const std::uint64_t values_start = tiff::HEADER_BYTES + 8 + entries.size() + 8;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::byte entry[tiff::ENTRY_BYTES];
        std::memcpy(entry, entries.data() + tiff::ENTRY_BYTES * i, sizeof entry);
        const std::uint16_t tag = le::load<std::uint16_t>(entry);
        const std::uint64_t n = le::load<std::uint64_t>(entry + 4);
        const std::uint64_t unit = tiff::type_size(le::load<std::uint16_t>(entry + 2));
        auto skip = [&](const char* why) -> std::expected<void, std::string> {
            if (is_image_tag(tag)) return std::unexpected(why);
            out.warnings.push_back("TIFF tag " + std::to_string(tag) + " left out: " + why);
            return {};
        };
        if (unit == 0 || n > MAX_DIRECTORY_BYTES / unit) {
            if (auto r = skip("directory too large"); !r) return std::unexpected(r.error());
            continue;
        }
        const std::uint64_t size = n * unit;
        if (tag == tiff::tag::COMPRESSION && unit == 2 && n == 1)
            le::store(entry + 12, COMPRESSION_NONE);
        if (size > 8) {
            const std::uint64_t at = values_start + values.size();
            if (at + size > MAX_DIRECTORY_BYTES) {
                if (auto r = skip("directory too large"); !r) return std::unexpected(r.error());
                continue;
            }
            values.resize(values.size() + size + (size & 1));  // values start on a word
            if (!file.read_exact(le::load<std::uint64_t>(entry + 12), values.data() + (at - values_start),
                         size)) {
                values.resize(at - values_start);
                if (auto r = skip("directory out of range"); !r) return std::unexpected(r.error());
                continue;
            }
            le::store(entry + 12, at);
        }
        kept.insert(kept.end(), entry, entry + sizeof entry);
    }

    // Entries left out shrink the directory; the values move up with it.
    const std::uint64_t kept_count = kept.size() / tiff::ENTRY_BYTES;
    const std::uint64_t shift = (count - kept_count) * tiff::ENTRY_BYTES;
    for (std::uint64_t i = 0; i < kept_count; ++i) {
        std::byte* e = kept.data() + tiff::ENTRY_BYTES * i;
        const std::uint64_t unit = tiff::type_size(le::load<std::uint16_t>(e + 2));
        if (le::load<std::uint64_t>(e + 4) * unit > 8)
            le::store(e + 12, le::load<std::uint64_t>(e + 12) - shift);
    }
    out.bytes.reserve(values_start - shift + values.size());
    out.bytes.insert(out.bytes.end(), head, head + 8);
    out.bytes.resize(tiff::HEADER_BYTES + 8);
    le::store(out.bytes.data() + 8, tiff::HEADER_BYTES);
    le::store(out.bytes.data() + tiff::HEADER_BYTES, kept_count);
    out.bytes.insert(out.bytes.end(), kept.begin(), kept.end());
    out.bytes.resize(out.bytes.size() + 8);  // no next directory
    out.bytes.insert(out.bytes.end(), values.begin(), values.end());
    return out;
}

std::string next_view_name() {
    static std::atomic<std::uint64_t> counter{0};
    return "/vsimem/vorn_georef_" + std::to_string(counter.fetch_add(1)) + ".tif";
}

}  // namespace

std::expected<std::unique_ptr<DirectoryView>, std::string> DirectoryView::open(const char* path) {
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
    if (mem == nullptr) return std::unexpected("GDAL cannot read the file's directory");
    VSIFCloseL(mem);  // the in-memory file stays until the destructor unlinks it

    const char* const gtiff_only[] = {"GTiff", nullptr};
    // Only the file's own tags: the copy has no side files.
    const char* const options[] = {"GEOREF_SOURCES=INTERNAL", nullptr};
    {
        const auto listening = view->listen();
        view->dataset_.reset(GDALDataset::FromHandle(GDALOpenEx(
            view->name_.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, gtiff_only, options, nullptr)));
    }
    if (!view->dataset_) return std::unexpected("GDAL cannot read the file's directory");
    return view;
}

DirectoryView::~DirectoryView() {
    dataset_.reset();
    if (!name_.empty()) VSIUnlink(name_.c_str());
}

}  // namespace vorn::geo
