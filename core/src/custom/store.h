// The stored custom integrations (`custom-integrations.json`).
#ifndef QUORVANE_CORE_CUSTOM_STORE_H_
#define QUORVANE_CORE_CUSTOM_STORE_H_

#include <optional>
#include <string>

#include "json_util.h"
#include "platform.h"

struct CustomIntegrationStore {
  json integrations = json::array();
  // Why the store file could not be used; kept and reported by the custom
  // commands, the file itself is left untouched.
  std::optional<std::string> load_error;
};

// Never fails: a bad store file becomes `load_error`.
CustomIntegrationStore load_custom_store(const fs::path& home);

#endif  // QUORVANE_CORE_CUSTOM_STORE_H_
