// The command line of `quorvane-runtime`: `serve`, `hook` and `custom-hook`,
// and the edition detection of the `zephrin-ide` source.
//
// `main` calls `run_cli` with the whole argument list. `hook` runs on other
// agents' hook paths: it reads one payload, answers on standard output and
// never fails the agent over a payload it cannot use; only a Codex end event
// that is neither delivered nor kept offline ends with exit code 1.
// Standard output only ever receives "{}\n"; messages go to standard error.
#ifndef QUORVANE_RUNTIME_CLI_H_
#define QUORVANE_RUNTIME_CLI_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// `args` is the whole command line, the program name first. Returns the
// exit code, 0 or 1.
int run_cli(const std::vector<std::string>& args);

// "domestic" or "international" from the environment the IDE gives its
// hooks; none when it tells nothing.
std::optional<std::string> detect_ide_edition();

// The first matching rule of the edition table decides; none when no rule
// matches.
std::optional<std::string> classify_ide_edition(std::string_view text);

#endif  // QUORVANE_RUNTIME_CLI_H_
