// The subcommands of the vorn tool; each lives in its own file.
#pragma once

namespace vorn::cli {

// The whole command line: argv[0] is the program, argv[1] the command.
int run(int argc, char** argv);

// Each takes the arguments after its name and returns the exit code.
int run_pack(int argc, char** argv);
int run_index(int argc, char** argv);
int run_info(int argc, char** argv);
int run_read(int argc, char** argv);

}  // namespace vorn::cli
