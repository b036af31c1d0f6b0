// vorn: the command-line tool. Each subcommand lives in its own file.
#include <vorn.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("vorn %s\n", vorn_version_string());
        return 0;
    }
    std::fprintf(stderr, "Usage: vorn --version\n");
    return 1;
}
