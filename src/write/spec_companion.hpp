// The spec blob beside a packed file (DST.vornspec), at its staged name.
#pragma once

#include <vorn/vorn.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace vorn {

std::expected<void, std::string> write_spec_companion(const std::vector<std::byte>& blob,
                                                      const StagedPack& output);

}  // namespace vorn
