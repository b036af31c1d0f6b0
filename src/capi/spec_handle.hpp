// The object behind the C interface's opaque vorn_spec handle.
#pragma once

#include <vorn/vorn.hpp>

struct vorn_spec {
    vorn::Header header;
};
