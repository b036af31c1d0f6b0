// vorn: the command-line tool.
#include "commands.hpp"

int main(int argc, char** argv) { return vorn::cli::run(argc, argv); }
