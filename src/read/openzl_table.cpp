// The baseline OpenZL build's table.
#include "read/openzl_decoding.hpp"

namespace vorn {

const OpenzlDecoding& openzl_baseline_decoding() {
#define VORN_OPENZL_TABLE_NAME "baseline"
    static constexpr OpenzlDecoding table =
#include "read/openzl_table.inc"
        ;
#undef VORN_OPENZL_TABLE_NAME
    return table;
}

}  // namespace vorn
