// A spec blob given as text, as the driver's VORN_HEADER and the command
// line take it: its base64, or the name of a file holding the blob raw or in
// base64. The one decoder of base64 text and the one reading of such a text.
// Header-only: the command line, which links only libvorn's interface, uses
// it too.
#pragma once

#include "platform/file_handle.hpp"
#include "platform/le.hpp"

#include <vorn.h>

#include <cpl_string.h>
#include <cpl_vsi.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

namespace vorn {

// What base64 text may hold besides the alphabet and padding. White space
// (blanks, tabs, line breaks: base64 wrapped into lines) is always skipped.
enum class OtherCharacters : std::uint8_t {
    skip,    // skipped too, as GDAL's CPLBase64DecodeInPlace skips them
    refuse,  // the text is not base64: where it may as well be a mistyped file name
};

// The bytes of base64 text; nothing when it decodes to no byte, or when it
// holds another character and others are refused.
inline std::optional<std::vector<std::byte>> decode_base64(std::string_view text,
                                                           OtherCharacters others) {
    std::vector<char> kept;
    kept.reserve(text.size() + 1);
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u == ' ' || (u >= '\t' && u <= '\r')) continue;  // the C locale's isspace
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        if (!alphabet && others == OtherCharacters::refuse) return std::nullopt;
        kept.push_back(c);
    }
    kept.push_back('\0');
    const int n = CPLBase64DecodeInPlace(reinterpret_cast<GByte*>(kept.data()));
    if (n <= 0) return std::nullopt;
    const auto* p = reinterpret_cast<const std::byte*>(kept.data());
    return std::vector<std::byte>(p, p + n);
}

enum class BlobSource : std::uint8_t { blob_file, base64_file, base64_text };
enum class BlobTextFault : std::uint8_t {
    unreadable_file,  // the text names a file that cannot be read, or a huge one
    file_not_blob,    // the file holds neither a blob nor base64 text
    not_base64,       // the text names no file and is no base64
};

struct BlobText {
    std::vector<std::byte> bytes;  // what the text stands for: not yet parsed
    BlobSource source = BlobSource::base64_text;
};

// A blob file larger than this is not a blob: 26 bytes of header and 4 per
// tile allow for tens of millions of tiles.
inline constexpr std::int64_t MAX_BLOB_FILE_BYTES = std::int64_t{256} << 20;
// Longer texts cannot be file names, only base64 text; and every blob's
// base64 starts with its magic's, so such a text is never taken for a name.
inline constexpr std::size_t MAX_BLOB_PATH = 4096;
inline constexpr std::string_view BLOB_MAGIC_BASE64 = "PDM8M";

// The blob a text stands for: the regular file it names (its bytes raw when
// they start with the blob's magic, else decoded from base64), or else the
// text decoded from base64.
inline std::expected<BlobText, BlobTextFault> read_blob_text(const char* text,
                                                             OtherCharacters others) {
    const std::string_view view(text);
    VSIStatBufL st;
    if (!view.empty() && view.size() < MAX_BLOB_PATH && !view.starts_with(BLOB_MAGIC_BASE64) &&
        VSIStatL(text, &st) == 0 && VSI_ISREG(st.st_mode)) {
        if (st.st_size > MAX_BLOB_FILE_BYTES) return std::unexpected(BlobTextFault::unreadable_file);
        const FileHandle f(text, "rb");
        std::vector<std::byte> bytes(static_cast<std::size_t>(st.st_size));
        if (!f || !f.read_exact(0, bytes.data(), bytes.size()))
            return std::unexpected(BlobTextFault::unreadable_file);
        if (bytes.size() >= 4 && le::load<std::uint32_t>(bytes.data()) == VORN_SPEC_MAGIC)
            return BlobText{std::move(bytes), BlobSource::blob_file};
        auto decoded =
            decode_base64({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, others);
        if (!decoded) return std::unexpected(BlobTextFault::file_not_blob);
        return BlobText{std::move(*decoded), BlobSource::base64_file};
    }
    auto decoded = decode_base64(view, others);
    if (!decoded) return std::unexpected(BlobTextFault::not_base64);
    return BlobText{std::move(*decoded), BlobSource::base64_text};
}

}  // namespace vorn
