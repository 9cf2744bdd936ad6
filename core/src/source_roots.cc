#include "source_roots.h"

#include <string>

#include "settings.h"

namespace {

std::vector<fs::path> default_roots(const fs::path& home, std::string_view source) {
  if (source == "codex") return {home / ".codex"};
  if (source == "mallowen") return {home / ".mallowen-ai", home / ".mallowen"};
  if (source == "zephrin-ide") return {home / ".zephrin", home / ".zephrincn"};
  if (source == "codeg") return join_codeg_db_candidates(home);
  return {home / ".zephrin"};
}

}  // namespace

fs::path expand_home_path(const fs::path& home, std::string_view configured) {
  if (!configured.starts_with("~/")) return fs::path(configured);
  // Leading slashes of the rest are dropped so that "~//x" stays under the
  // home directory (as a shell reads it) instead of path joining letting an
  // absolute rest replace the home directory.
  std::string_view rest = configured.substr(2);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty()) return home;
  return home / fs::path(rest);
}

std::vector<fs::path> join_codeg_db_candidates(const fs::path& home) {
  return {
      home / "Library/Application Support/app.codeg/codeg.db",
      home / "Library/Application Support/codeg/codeg.db",
      home / ".local/share/codeg/codeg.db",
  };
}

std::vector<fs::path> resolve_source_roots(const fs::path& home, const json& settings,
                                           std::string_view source) {
  const json& configured = json_member(source_settings(settings, source), "path");
  if (!configured.is_string()) return default_roots(home, source);
  const std::string& path = configured.get_ref<const std::string&>();
  if (path.empty()) return default_roots(home, source);
  // A Zephrin path naming an editor state database is no data folder: the
  // hook and state folders are then looked for in the built-in places.
  if (source == "zephrin-ide" && path.ends_with(".vscdb")) return default_roots(home, source);
  // Stored paths are already trimmed; the text is taken as it stands.
  return {expand_home_path(home, path)};
}
