// The OpenZL frame format this build reads, and the writer emits.
#include <vorn/vorn.hpp>

namespace vorn {

int openzl_format_version() { return 24; }

}  // namespace vorn
