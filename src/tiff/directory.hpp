// Reading one TIFF directory: the header, the entries, and where each
// entry's values lie, with every count, offset and size checked. Callers
// word their own refusals from the faults named here.
#pragma once

#include "platform/file_handle.hpp"
#include "tiff/format.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace vorn::tiff {

enum class Layout { classic, big };  // 12-byte entries with 4 value bytes, or 20 with 8

constexpr std::uint64_t entry_bytes(Layout l) {
    return l == Layout::big ? ENTRY_BYTES : CLASSIC_ENTRY_BYTES;
}
constexpr std::uint64_t inline_bytes(Layout l) { return l == Layout::big ? 8 : 4; }

struct Entry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    std::array<std::byte, 8> value{};  // the values if they fit, else their offset (zero-extended)

    std::uint64_t offset() const;
    // count * type size; empty for a type of unknown size or a size past 2^64.
    std::optional<std::uint64_t> byte_size() const;
};

// Entries as the directory lists them: raw holds a whole number of entries.
std::vector<Entry> decode_entries(std::span<const std::byte> raw, Layout layout);

// Writes one BigTIFF entry into its 20 bytes.
void encode_entry(const Entry& entry, std::byte* slot);

// Writes a little-endian BigTIFF header whose one directory follows it
// directly, and that directory's entry count: the first HEADER_BYTES + 8
// bytes. Entry i then goes at HEADER_BYTES + 8 + i * ENTRY_BYTES.
void encode_head(std::byte* p, std::uint64_t entry_count);

// The 16-byte header of a BigTIFF as it stands in the file.
struct BigHeader {
    std::byte byte_order[2];
    std::uint16_t version = 0;
    std::uint16_t offset_size = 0;
    std::uint16_t reserved = 0;  // 0 in a well-formed file
    std::uint64_t first_directory = 0;

    bool little_endian_big() const;
};

// Empty when the file or the bytes hold fewer than 16 bytes.
std::optional<BigHeader> read_big_header(const FileHandle& file);
std::optional<BigHeader> read_big_header(std::span<const std::byte> bytes);

// The entries of the BigTIFF directory at offset that lie within bytes (a
// file's first bytes): as many as fit, none when the offset lies outside.
std::vector<Entry> big_entries_within(std::span<const std::byte> bytes, std::uint64_t offset);

enum class DirectoryFault {
    count_unreadable,   // the entry count lies past the end of the file
    count_implausible,  // zero, or more entries than the caller accepts
    out_of_memory,
    entries_unreadable,  // the entries run past the end of the file
};

struct DirectoryError {
    DirectoryFault fault;
    std::uint64_t count = 0;  // the entry count, once read
};

// The entries of the BigTIFF directory at offset.
std::expected<std::vector<Entry>, DirectoryError> read_big_directory(const FileHandle& file,
                                                                     std::uint64_t offset,
                                                                     std::uint64_t max_entries);

// The offset of the directory after the one at offset with count entries;
// empty when it cannot be read.
std::optional<std::uint64_t> read_next_directory(const FileHandle& file, std::uint64_t offset,
                                                 std::uint64_t count);

enum class SpanFault { not_classic, directory_out_of_range };

// The first directory of a classic little-endian TIFF held in memory.
// Entries past the end of the bytes are left out and flagged.
struct ClassicDirectory {
    std::vector<Entry> entries;
    bool truncated = false;
};
std::expected<ClassicDirectory, SpanFault> read_classic_directory(std::span<const std::byte> tiff);

// The bytes of a classic entry's values within tiff (none for a type of
// unknown size; values that fit the entry are viewed in the entry itself);
// empty when they lie outside tiff.
std::optional<std::span<const std::byte>> classic_values(std::span<const std::byte> tiff,
                                                         const Entry& entry);

}  // namespace vorn::tiff
