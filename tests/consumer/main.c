#include <vorn.h>
#include <stdio.h>

int main(void) {
    printf("%s\n", vorn_version_string());
    return vorn_api_version() == 1 ? 0 : 1;
}
