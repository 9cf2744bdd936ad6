// The imported custom integrations, kept across restarts in
// `custom-integrations.json` of the `.quorvane` folder. Loaded and strictly
// validated once when the adapter host is built; a file that cannot be used
// becomes a kept load error (the file is left untouched, every change is
// refused with that text) instead of stopping the service. Every change
// writes the whole file again and is undone in memory when the write fails.
//
// Callers: the host loader (`load_custom_store`) and the custom commands
// (adapters/custom.h). Used only on the thread that owns the host.
#ifndef QUORVANE_CORE_CUSTOM_STORE_H_
#define QUORVANE_CORE_CUSTOM_STORE_H_

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "custom/template.h"
#include "json_util.h"
#include "platform.h"

struct CustomIntegrationEntry {
  IntegrationTemplate integration_template;
  int64_t imported_at = 0;  // Unix ms
  bool enabled = true;
};

struct CustomIntegrationStore {
  fs::path home;
  // Why the store file could not be used. While set there are no entries
  // and every change is refused with this text.
  std::optional<std::string> load_error;
  std::map<std::string, CustomIntegrationEntry> entries;  // by id, byte order
};

// `home`/.quorvane/custom-integrations.json.
fs::path custom_store_path(const fs::path& home);

// Never fails: a missing file is an empty store, a bad one a load error.
CustomIntegrationStore load_custom_store(const fs::path& home);
// Writes every entry through write_json_atomic.
[[nodiscard]] std::expected<void, std::string> save_custom_store(
    const CustomIntegrationStore& store);

// Adds an enabled entry; refuses an id that is already stored.
[[nodiscard]] std::expected<void, std::string> import_custom_template(
    CustomIntegrationStore& store, const IntegrationTemplate& tmpl, int64_t now);
// Saves even when the flag does not change.
[[nodiscard]] std::expected<void, std::string> set_custom_enabled(CustomIntegrationStore& store,
                                                                  const std::string& id,
                                                                  bool enabled);
// False, without saving, when no entry has the id.
[[nodiscard]] std::expected<bool, std::string> remove_custom_integration(
    CustomIntegrationStore& store, const std::string& id);

// "<id> 模板无效：<path><message>", the load error reason of a bad template.
std::string template_invalid_reason(const std::string& id, const TemplateError& error);

#endif  // QUORVANE_CORE_CUSTOM_STORE_H_
