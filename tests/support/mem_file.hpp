// An in-memory GDAL file holding given bytes, open for reading through a
// FileReader, removed at the end.
#pragma once

#include <vorn/engine.hpp>

#include <cpl_vsi.h>
#include <cpl_vsi_virtual.h>

#include <optional>
#include <string>
#include <vector>

namespace vorn::test {

class MemFile {
public:
    MemFile(const std::string& name, const std::vector<std::byte>& bytes)
        : path("/vsimem/" + name) {
        VSILFILE* f = VSIFOpenL(path.c_str(), "wb");
        VSIFWriteL(bytes.data(), 1, bytes.size(), f);
        VSIFCloseL(f);
        file = VSIFOpenL(path.c_str(), "rb");
        reader.emplace(reinterpret_cast<VSIVirtualHandle*>(file));
    }
    ~MemFile() {
        reader.reset();
        VSIFCloseL(file);
        VSIUnlink(path.c_str());
    }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    FileReader* get() { return &*reader; }

private:
    std::string path;
    VSILFILE* file;
    std::optional<FileReader> reader;
};

}  // namespace vorn::test
