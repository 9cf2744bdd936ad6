// The installation of the running executable as the copy in `.quorvane/bin`
// (`installed_runtime_path`) that every installed hook command line runs.
//
// Callers: run_serve at start-up, and the hook files module before it
// writes entries that call the copy.
#ifndef QUORVANE_RUNTIME_RUNTIME_BINARY_H_
#define QUORVANE_RUNTIME_RUNTIME_BINARY_H_

#include <expected>
#include <string>

#include "platform.h"

// Copies the running executable to `bin/quorvane-runtime-v1.new` and renames
// it over `bin/quorvane-runtime-v1.exe`, so a hook process starting it at
// that moment finds the old file or the new one, never a half-written one.
// Returns the installed path.
[[nodiscard]] std::expected<fs::path, std::string> install_runtime_binary(const fs::path& home);

#endif  // QUORVANE_RUNTIME_RUNTIME_BINARY_H_
