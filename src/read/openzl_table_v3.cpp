// The x86-64-v3 OpenZL build's table: OpenZL's names map to that build's
// prefixed symbols (the header is generated from its archive by the build).
#ifdef VORN_OPENZL_DISPATCH
#include <vorn_openzl_v3_names.h>
#endif

#include "read/openzl_decoding.hpp"

namespace vorn {

#ifdef VORN_OPENZL_DISPATCH
namespace {

bool cpu_runs_v3() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("x86-64-v3");
}

}  // namespace

const OpenzlDecoding* openzl_v3_decoding() {
#define VORN_OPENZL_TABLE_NAME "x86-64-v3"
    static constexpr OpenzlDecoding table =
#include "read/openzl_table.inc"
        ;
#undef VORN_OPENZL_TABLE_NAME
    static const bool runs = cpu_runs_v3();
    return runs ? &table : nullptr;
}
#else
const OpenzlDecoding* openzl_v3_decoding() { return nullptr; }
#endif

}  // namespace vorn
