#include <vorn.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    printf("%s\n", vorn_version_string());
    /* The installed header and the library carry the same version. */
    if (strcmp(vorn_version_string(), VORN_VERSION_STRING) != 0) return 1;
    return vorn_api_version() == 1 ? 0 : 1;
}
