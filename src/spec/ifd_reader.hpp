// The reads of a BigTIFF directory's tag values the indexer needs. Every
// value is taken as an unsigned little-endian integer of its type's size.
#pragma once

#include "platform/error.hpp"
#include "platform/file_handle.hpp"
#include "tiff/directory.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace vorn {

class TagReader {
public:
    TagReader(const FileHandle& file, const std::vector<tiff::Entry>& entries)
        : file(file), entries(entries) {}

    // The first entry with this tag, or null.
    const tiff::Entry* find(std::uint16_t tag) const;

    // The first value of the tag, or absent when the tag has no entry.
    std::expected<std::uint64_t, Error> scalar(std::uint16_t tag, std::uint64_t absent) const;

    // Every value of a tag that must be present.
    std::expected<std::vector<std::uint64_t>, Error> array(std::uint16_t tag) const;

private:
    const FileHandle& file;
    const std::vector<tiff::Entry>& entries;
};

}  // namespace vorn
