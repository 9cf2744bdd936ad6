// The adapter host's handler for every collector command the collector does
// not answer itself: the settings commands, closing one monitored session,
// and the custom-integration commands, which it passes on. Called by the
// collector thread; each command answers a JSON value or one message text.
#ifndef QUORVANE_CORE_ADAPTERS_HOST_COMMANDS_H_
#define QUORVANE_CORE_ADAPTERS_HOST_COMMANDS_H_

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/host.h"
#include "json_util.h"
#include "platform.h"

// Dispatches on the exact command text; any other text is refused with
// "不支持的命令".
[[nodiscard]] std::expected<json, std::string> handle_host_command(AdapterHost& host,
                                                                   const std::string& command,
                                                                   const json& payload);

// The roots, in their order, that can be opened now: folders that can be
// listed for the hook sources, and for `codeg` (whose roots are database
// files) files that can be opened for reading.
std::vector<fs::path> existing_data_paths(const std::vector<fs::path>& roots,
                                          std::string_view source);

#endif  // QUORVANE_CORE_ADAPTERS_HOST_COMMANDS_H_
