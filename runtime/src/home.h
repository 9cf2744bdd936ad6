// Command-line option lookup and the home directory whose `.quorvane`
// folder holds every file of the system.
#ifndef QUORVANE_RUNTIME_HOME_H_
#define QUORVANE_RUNTIME_HOME_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The argument after the first one equal to `word` (program name and command
// word included in `args`); only the separate-argument form counts.
std::optional<std::string> option_value(const std::vector<std::string>& args,
                                        const std::string& word);

// `--home` from the command line, else the first of QUORVANE_HOME, HOME,
// USERPROFILE that is set (even to ""), else the empty path.
std::filesystem::path resolve_home_dir(const std::vector<std::string>& args);

#endif  // QUORVANE_RUNTIME_HOME_H_
