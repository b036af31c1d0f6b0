// Layout patterns ("n b y x", "y x b", "(b y) x", ...) into per-axis strides.
#include <vorn/vorn.hpp>

#include <limits>

namespace vorn {

namespace {

constexpr int NO_AXIS = -1;

int axis_of(char c) {
    switch (c) {
        case 'n': return 0;
        case 'b': return 1;
        case 'y': return 2;
        case 'x': return 3;
        default: return NO_AXIS;
    }
}

using Group = std::vector<int>;

// Each bare letter becomes a group of its own and each parenthesised run a single group, so "n (b
// y) x" gives {0}, {1, 2}, {3}. Spaces are skipped everywhere, which makes "nbyx" equal to "n b y
// x". Which axes must be present is left to the caller, which reads it from seen.
std::expected<std::vector<Group>, std::string> scan_groups(std::string_view pattern,
                                                           std::array<bool, 4>& seen) {
    std::vector<Group> groups;
    Group current;
    bool in_group = false;
    for (const char c : pattern) {
        if (c == ' ') continue;
        if (c == '(') {
            if (in_group) return std::unexpected("nested parentheses are not allowed");
            current.clear();
            in_group = true;
            continue;
        }
        if (c == ')') {
            if (!in_group) return std::unexpected("unbalanced ')'");
            if (current.empty()) return std::unexpected("empty group '()'");
            groups.push_back(current);
            in_group = false;
            continue;
        }
        const int axis = axis_of(c);
        if (axis == NO_AXIS)
            return std::unexpected(std::string("unknown axis '") + c + "' (expected n, b, y, x)");
        // A repeated axis would have its stride overwritten and its extent multiplied in twice by
        // compile_layout.
        if (seen[axis]) return std::unexpected(std::string("axis '") + c + "' used more than once");
        seen[axis] = true;
        if (in_group)
            current.push_back(axis);
        else
            groups.push_back(Group{axis});
    }
    if (in_group) return std::unexpected("unbalanced '('");
    return groups;
}

}  // namespace

std::expected<LayoutPlan, std::string> compile_layout(std::string_view pattern, std::int64_t n,
                                                      std::int64_t b, std::int64_t y,
                                                      std::int64_t x) {
    const std::array<std::int64_t, 4> extents{n, b, y, x};
    // Also keeps the overflow check below from dividing by zero.
    for (const auto e : extents)
        if (e <= 0) return std::unexpected("extents n, b, y, x must be positive");

    std::array<bool, 4> seen{};
    auto groups = scan_groups(pattern, seen);
    if (!groups) return std::unexpected(std::move(groups.error()));
    if (groups->empty()) return std::unexpected("empty pattern");
    if (!seen[1] || !seen[2] || !seen[3]) return std::unexpected("pattern must contain b, y, x");
    // An n left out passes only with extent 1; the stride loop then never assigns strides[0].
    if (!seen[0] && n >= 2) return std::unexpected("n > 1 needs n in the pattern");

    std::vector<int> order;
    for (const auto& g : *groups) order.insert(order.end(), g.begin(), g.end());

    LayoutPlan plan;
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    std::int64_t running = 1;
    // Walks from the innermost axis outwards, counting in samples. With n=2, b=3, y=4, x=5, "n b y
    // x" gives x 1, y 5, b 20, n 60.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        plan.strides[*it] = running;
        // Checked on every axis, the outermost too: the total must fit int64.
        if (running > MAX / extents[*it]) return std::unexpected("layout size overflows int64");
        running *= extents[*it];
    }

    plan.shape.reserve(groups->size());
    // One output dimension per group: "(b y) x" with b=3, y=4, x=5 has shape {12, 5}. These
    // products cannot overflow, since each divides the total checked above.
    for (const auto& g : *groups) {
        std::int64_t size = 1;
        for (const int axis : g) size *= extents[axis];
        plan.shape.push_back(size);
    }

    const std::vector<int> natural = seen[0] ? std::vector<int>{0, 1, 2, 3}
                                             : std::vector<int>{1, 2, 3};
    // Compares the flattened order, so grouping makes no difference: "(b y) x" counts as natural
    // too.
    plan.natural_order = order == natural;
    return plan;
}

}  // namespace vorn
