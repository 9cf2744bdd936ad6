#include "source_roots.h"

#include <string>

namespace {

// `~/rest` under `home`. Leading slashes of the rest are dropped so that
// "~//x" stays under the home directory (as a shell reads it) instead of
// path joining letting an absolute rest replace the home directory.
fs::path join_home(const fs::path& home, std::string_view rest) {
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty()) return home;
  return home / fs::path(rest);
}

std::vector<fs::path> default_roots(const fs::path& home, std::string_view source) {
  if (source == "codex") return {home / ".codex"};
  if (source == "mallowen") return {home / ".mallowen-ai", home / ".mallowen"};
  if (source == "zephrin-ide") return {home / ".zephrin", home / ".zephrincn"};
  if (source == "codeg") return join_codeg_db_candidates(home);
  return {home / ".zephrin"};
}

}  // namespace

std::vector<fs::path> join_codeg_db_candidates(const fs::path& home) {
  return {
      home / "Library/Application Support/app.codeg/codeg.db",
      home / "Library/Application Support/codeg/codeg.db",
      home / ".local/share/codeg/codeg.db",
  };
}

std::vector<fs::path> resolve_source_roots(const fs::path& home, const json& settings,
                                           std::string_view source) {
  const json& configured =
      json_member(json_member(json_member(settings, "sources"), source), "path");
  if (!configured.is_string()) return default_roots(home, source);
  const std::string& path = configured.get_ref<const std::string&>();
  if (path.empty()) return default_roots(home, source);
  // A Zephrin path naming an editor state database is no data folder: the
  // hook and state folders are then looked for in the built-in places.
  if (source == "zephrin-ide" && path.ends_with(".vscdb")) return default_roots(home, source);
  if (path.starts_with("~/")) return {join_home(home, std::string_view(path).substr(2))};
  // Stored paths are already trimmed; the text is taken as it stands.
  return {fs::path(path)};
}
