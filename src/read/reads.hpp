// The window, stack and batch reads with the cause of a failure, for the
// faces that map it (the C entry points); <vorn/vorn.hpp>'s read_window,
// read_stack and read_windows are these with the message alone. Arguments
// and messages as there.
#pragma once

#include "platform/error.hpp"

#include <vorn/vorn.hpp>

#include <expected>

namespace vorn {

std::expected<void, Error> try_read_window(const char* path, const Header& header,
                                           std::span<const int> bands, int y, int h, int x, int w,
                                           const LayoutPlan& layout, std::byte* dst, int threads);

std::expected<void, Error> try_read_stack(std::span<const char* const> paths,
                                          std::span<const Header* const> headers,
                                          std::span<const int> n_index, std::span<const int> bands,
                                          int y, int h, int x, int w, const LayoutPlan& layout,
                                          std::byte* dst, int threads);

std::expected<void, Error> try_read_windows(std::span<const WindowItem> items, int h, int w,
                                            const LayoutPlan& layout, std::byte* dst, int threads);

}  // namespace vorn
