// Picks the OpenZL build that decodes, once per process.
#include "read/openzl_decoding.hpp"

#include <cstdlib>
#include <cstring>

namespace vorn {

const OpenzlDecoding& choose_openzl_decoding(const char* baseline_env, const OpenzlDecoding* v3) {
    // Unset, empty and "0" leave the choice open; any other value, even "false", forces the
    // baseline.
    const bool forced = baseline_env != nullptr && *baseline_env != '\0' &&
                        std::strcmp(baseline_env, "0") != 0;
    if (v3 != nullptr && !forced) return *v3;
    return openzl_baseline_decoding();
}

const OpenzlDecoding& openzl_decoding() {
    // Initialised once, even under concurrent first calls; later changes to the variable have no
    // effect.
    static const OpenzlDecoding& chosen =
        choose_openzl_decoding(std::getenv("VORN_OPENZL_BASELINE"), openzl_v3_decoding());
    return chosen;
}

}  // namespace vorn
