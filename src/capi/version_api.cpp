// Version queries: no frame, they cannot fail and leave the last error alone.
#include <vorn/version.h>
#include <vorn/vorn.hpp>

extern "C" {

int vorn_api_version(void) { return 1; }

const char* vorn_version_string(void) { return VORN_VERSION_STRING; }

int vorn_openzl_format_version(void) { return vorn::openzl_format_version(); }

}
