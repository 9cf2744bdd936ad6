/*
 * Finds the argument that follows an option word, and picks a home directory from `--home`, else
 * from the first set environment variable, else the empty path.
 */
#include "home.h"

#include <cstdlib>

std::optional<std::string> option_value(const std::vector<std::string>& args,
                                        const std::string& word) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != word) continue;
    // The first match decides: {"prog", "--home", "a", "--home", "b"} gives "a".
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

std::filesystem::path resolve_home_dir(const std::vector<std::string>& args) {
  if (auto home = option_value(args, "--home")) return *home;
  for (const char* name : {"QUORVANE_HOME", "HOME", "USERPROFILE"}) {
    if (const char* value = std::getenv(name)) return value;
  }
  return {};
}
