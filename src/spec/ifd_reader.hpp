// The entries of one BigTIFF directory and the reads of their values. Every
// value is taken as an unsigned little-endian integer of its type's size.
#pragma once

#include "platform/file_handle.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace vorn {

struct EntryRecord {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    std::array<std::byte, 8> value{};
};

// Entries as the file lists them: raw holds count * 20 bytes.
std::vector<EntryRecord> decode_entries(const std::vector<std::byte>& raw);

class TagReader {
public:
    TagReader(const FileHandle& file, const std::vector<EntryRecord>& entries)
        : file(file), entries(entries) {}

    // The first entry with this tag, or null.
    const EntryRecord* find(std::uint16_t tag) const;

    // The first value of the tag, or absent when the tag has no entry.
    std::expected<std::uint64_t, std::string> scalar(std::uint16_t tag,
                                                     std::uint64_t absent) const;

    // Every value of a tag that must be present.
    std::expected<std::vector<std::uint64_t>, std::string> array(std::uint16_t tag) const;

private:
    const FileHandle& file;
    const std::vector<EntryRecord>& entries;
};

}  // namespace vorn
