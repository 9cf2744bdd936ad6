#include <string>
#include <vector>

#include "cli.h"
#include "platform.h"

int main(int argc, char** argv) {
  // Arguments stay raw bytes: `--home` must reach the file system unconverted.
  std::vector<std::string> args(argv, argv + argc);
  ignore_broken_pipe();
  return run_cli(args);
}
