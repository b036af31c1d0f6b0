// survey_tile_codecs: which OpenZL codecs each tile's frame was made with,
// for `vorn info`. Slow by design (it decodes every frame); not a read path.
#include "platform/file_handle.hpp"
#include "platform/regular_file.hpp"
#include "read/openzl_decoding.hpp"

#include <vorn/vorn.hpp>


#include <cpl_vsi.h>

#include <memory>

namespace vorn {

namespace {

struct ReflectionFree {
    void operator()(ZL_ReflectionCtx* r) const { openzl_decoding().reflection_free(r); }
};

// Frames of format 24 carry their checksum flags in the byte after the magic.
constexpr std::size_t FLAGS_AT = 4;
constexpr unsigned CONTENT_CHECKSUM = 1u << 0;
constexpr unsigned COMPRESSED_CHECKSUM = 1u << 1;

unsigned checksum_flags(const std::vector<std::byte>& frame) {
    if (frame.size() <= FLAGS_AT) return 0;
    return static_cast<unsigned>(frame[FLAGS_AT]) & (CONTENT_CHECKSUM | COMPRESSED_CHECKSUM);
}

std::string_view short_name(std::string_view name) {
    for (std::string_view prefix : {"!zl.", "zl."})
        if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    return name;
}

// The frame's codecs in the order the compressor ran them, type conversions
// left out and repeats folded: "delta_int > transpose_split > zstd x2". Empty when the frame does not parse.
std::string codec_chain(const std::vector<std::byte>& frame) {
    const OpenzlDecoding& zl = openzl_decoding();
    std::unique_ptr<ZL_ReflectionCtx, ReflectionFree> r(zl.reflection_create());
    if (!r) throw std::bad_alloc();
    if (ZL_isError(zl.reflection_set_compressed_frame(r.get(), frame.data(), frame.size())))
        return {};
    // The frame lists codecs in decoding order, the reverse of compression.
    std::vector<std::pair<std::string_view, int>> runs;
    for (std::size_t i = zl.reflection_codec_count(r.get()); i-- > 0;) {
        const auto name =
            short_name(zl.codec_name(zl.reflection_codec(r.get(), i)));
        if (name.starts_with("convert_")) continue;  // type plumbing, not compression
        if (!runs.empty() && runs.back().first == name)
            ++runs.back().second;
        else
            runs.emplace_back(name, 1);
    }
    std::string chain;
    for (const auto& [name, times] : runs) {
        if (!chain.empty()) chain += " > ";
        chain += name;
        if (times > 1) chain += " x" + std::to_string(times);
    }
    return chain.empty() ? std::string("stored") : chain;
}

TileCodecSurvey survey_file(const FileHandle& file, const Header& header) {
    TileCodecSurvey survey;
    std::vector<std::byte> frame;
    for (std::size_t t = 0; t < header.tile_byte_counts.size() && t < header.tile_offsets.size();
         ++t) {
        frame.resize(header.tile_byte_counts[t]);
        if (!file.read_exact(header.tile_offsets[t], frame.data(), frame.size())) {
            ++survey.unreadable;
            continue;
        }
        std::string chain = codec_chain(frame);
        if (chain.empty()) {
            ++survey.unreadable;
            continue;
        }
        ++survey.graphs[chain];
        const unsigned sums = checksum_flags(frame);
        survey.with_checksums += sums != 0;
        survey.with_stored_checksum += (sums & COMPRESSED_CHECKSUM) != 0;
        survey.with_content_checksum += (sums & CONTENT_CHECKSUM) != 0;
    }
    return survey;
}

}  // namespace

std::expected<TileCodecSurvey, std::string> survey_tile_codecs(const char* path,
                                                              const Header& header) {
    if (path == nullptr) return std::unexpected(std::string("path is null"));
    std::string cause;
    const FileHandle file = not_regular_file(path) ? FileHandle() : open_local_file(path, &cause);
    if (!file) return std::unexpected(could_not_open(path, cause));
    try {
        return survey_file(file, header);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("out of memory surveying ") + path);
    }
}

}  // namespace vorn
