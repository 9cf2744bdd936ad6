/*
 * Keeps the imported custom integrations in one JSON file under the home folder and in an
 * in-memory map keyed by integration id. load_custom_store reads and strictly checks the file
 * once: a missing file becomes an empty store, and an unreadable or invalid one becomes a kept
 * load_error with no entries. Each change function first refuses while load_error is set, then
 * edits the map, rewrites the whole file through save_custom_store, and restores the map when the
 * write fails. On disk the document has a version that must be 1 and an optional templates object
 * whose values hold enabled, importedAt and a template in the form parse_template accepts.
 */
#include "custom/store.h"

#include <utility>

#include "files.h"
#include "lib.h"

namespace {

// Returned by set_custom_enabled when no entry has the requested id.
constexpr std::string_view kUnknownIntegration = "未知的自定义来源";

// Joins the parse reason with the store path, passed through sanitize_utf8, into the text kept as
// load_error.
std::string unusable_store_message(const std::string& reason, const fs::path& path) {
  return "自定义接入配置不可用（" + reason + "）。已保留原文件，请修复或删除 " +
         sanitize_utf8(path.string());
}

// The entries of a document, or the reason it cannot be used.
std::expected<std::map<std::string, CustomIntegrationEntry>, std::string> parse_store_document(
    std::string_view text) {
  auto document = parse_json(text);
  if (!document) return std::unexpected("不是有效 JSON");
  if (!document->is_object()) return std::unexpected("顶层必须是对象");
  // Any top-level key other than version and templates rejects the whole document, and it is
  // checked before the version.
  for (const auto& [key, value] : document->items())
    if (key != "version" && key != "templates") return std::unexpected("未知字段 " + key);
  // Comparing the optional result with 1 also rejects the case where json_i64 yields no value.
  if (json_i64(json_member(*document, "version")) != 1) return std::unexpected("存储版本无效");

  std::map<std::string, CustomIntegrationEntry> entries;
  // A document holding only the version is a valid, empty store.
  if (!document->contains("templates")) return entries;
  const json& templates = (*document)["templates"];
  if (!templates.is_object()) return std::unexpected("templates 必须是对象");

  // The first faulty entry fails the whole load, so the store never holds a partial set of
  // entries.
  for (const auto& [id, entry] : templates.items()) {
    if (!entry.is_object()) return std::unexpected(id + " 配置无效");
    for (const auto& [key, value] : entry.items())
      if (key != "enabled" && key != "importedAt" && key != "template")
        return std::unexpected(id + " 含有未知字段 " + key);
    const json& enabled = json_member(entry, "enabled");
    if (!enabled.is_boolean()) return std::unexpected(id + " 缺少 enabled");
    std::optional<int64_t> imported_at = json_i64(json_member(entry, "importedAt"));
    if (!imported_at) return std::unexpected(id + " 缺少 importedAt");
    if (!entry.contains("template")) return std::unexpected(id + " 缺少 template");
    auto tmpl = parse_template(entry["template"]);
    if (!tmpl) return std::unexpected(template_invalid_reason(id, tmpl.error()));
    // The map key must equal the template's own id, because import and the other changes look
    // entries up by that id.
    if (tmpl->id != id) return std::unexpected(id + " 与模板 id 不一致");
    entries.emplace(id,
                    CustomIntegrationEntry{std::move(*tmpl), *imported_at, enabled.get<bool>()});
  }
  return entries;
}

}  // namespace

fs::path custom_store_path(const fs::path& home) {
  return quorvane_dir(home) / "custom-integrations.json";
}

std::string template_invalid_reason(const std::string& id, const TemplateError& error) {
  return id + " 模板无效：" + error.path + error.message;
}

CustomIntegrationStore load_custom_store(const fs::path& home) {
  CustomIntegrationStore store;
  store.home = home;
  const fs::path path = custom_store_path(home);
  auto text = read_file_if_exists(path);
  // A read failure, as opposed to a missing file, is kept as load_error with the reader's text,
  // and entries stay empty.
  if (!text) {
    store.load_error = "无法读取自定义接入配置：" + text.error();
    return store;
  }
  // No file yet: an empty store with no error, and the first successful change creates the file.
  if (!*text) return store;
  auto entries = parse_store_document(**text);
  if (!entries) {
    store.load_error = unusable_store_message(entries.error(), path);
    return store;
  }
  store.entries = std::move(*entries);
  return store;
}

// The templates object is written even when empty, so saving a store with no entries still yields
// a document that parse_store_document accepts.
std::expected<void, std::string> save_custom_store(const CustomIntegrationStore& store) {
  json templates = json::object();
  for (const auto& [id, entry] : store.entries)
    templates[id] = {{"enabled", entry.enabled},
                     {"importedAt", entry.imported_at},
                     {"template", template_to_json(entry.integration_template)}};
  return write_json_atomic(custom_store_path(store.home),
                           {{"version", 1}, {"templates", std::move(templates)}});
}

std::expected<void, std::string> import_custom_template(CustomIntegrationStore& store,
                                                        const IntegrationTemplate& tmpl,
                                                        int64_t now) {
  if (store.load_error) return std::unexpected(*store.load_error);
  if (store.entries.contains(tmpl.id))
    return std::unexpected("已存在 ID 为 " + tmpl.id + " 的自定义来源，请先删除后再导入");
  // A new entry starts enabled, with the caller's now as importedAt.
  store.entries.emplace(tmpl.id, CustomIntegrationEntry{tmpl, now, true});
  // Erasing on a failed write keeps the map equal to what is on disk.
  if (auto saved = save_custom_store(store); !saved) {
    store.entries.erase(tmpl.id);
    return saved;
  }
  return {};
}

std::expected<void, std::string> set_custom_enabled(CustomIntegrationStore& store,
                                                    const std::string& id, bool enabled) {
  if (store.load_error) return std::unexpected(*store.load_error);
  auto it = store.entries.find(id);
  if (it == store.entries.end()) return std::unexpected(std::string(kUnknownIntegration));
  // Kept so the flag can be put back if the write fails.
  const bool previous = it->second.enabled;
  it->second.enabled = enabled;
  if (auto saved = save_custom_store(store); !saved) {
    it->second.enabled = previous;
    return saved;
  }
  return {};
}

std::expected<bool, std::string> remove_custom_integration(CustomIntegrationStore& store,
                                                           const std::string& id) {
  if (store.load_error) return std::unexpected(*store.load_error);
  // extract removes the node but keeps it, so a failed save can reinsert the same entry unchanged.
  auto node = store.entries.extract(id);
  // An unknown id is not an error: false is returned and nothing is written.
  if (!node) return false;
  if (auto saved = save_custom_store(store); !saved) {
    store.entries.insert(std::move(node));
    return std::unexpected(saved.error());
  }
  return true;
}
