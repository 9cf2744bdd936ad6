#include "hook_files.h"

#include <array>

#include "adapters/host.h"
#include "files.h"
#include "lib.h"
#include "runtime_binary.h"
#include "settings.h"
#include "source_roots.h"

namespace {

constexpr std::array<std::string_view, 8> kCodexEvents = {
    "SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse",
    "PermissionRequest", "Stop", "Interrupt", "SessionEnd"};
constexpr std::array<std::string_view, 10> kMallowenEvents = {
    "SessionStart", "SessionEnd", "UserPromptSubmit", "PreToolUse", "PostToolUse",
    "PostToolUseFailure", "PermissionRequest", "Stop", "Notification", "PreCompact"};
constexpr std::array<std::string_view, 7> kZephrinEvents = {
    "SessionStart", "SessionEnd", "UserPromptSubmit", "PreToolUse",
    "PostToolUse", "Stop", "PreCompact"};

// Hook processes must give up quickly: the agent waits for them.
constexpr int kHookTimeoutSeconds = 3;

constexpr std::string_view kNoConfigFolder = "未找到应用配置目录，请先安装应用或设置路径";
constexpr std::string_view kNotJsonSuffix = " 配置不是有效 JSON，未修改";
constexpr std::string_view kInvalidHooksSuffix = " Hooks 配置无效，未修改";
constexpr std::string_view kInvalidEvent = "Hook 事件配置无效，未修改";
constexpr std::string_view kInvalidGroup = "Hook 分组配置无效，未修改";

// Earlier releases ran a Python script from a `hooks` folder beside the hook
// file; their entries are still recognised so that they get replaced.
constexpr std::string_view kScriptInterpreter = "/usr/bin/python3 ";

std::string_view legacy_script_name(std::string_view source) {
  if (source == "codex") return "tindral-status.py";
  if (source == "mallowen") return "tindral-mallowen.py";
  return "tindral-zephrin-ide.py";
}

std::string_view backup_file_name(std::string_view source) {
  if (source == "codex") return "hooks.quorvane-before-rust.json";
  if (source == "mallowen") return "settings.quorvane-before-hooks.json";
  return "settings.quorvane-before-ide-hooks.json";
}

bool is_folder(const fs::path& path) {
  auto info = file_info(path);
  return info && info->is_directory;
}

bool path_exists(const fs::path& path) { return file_info(path).has_value(); }

std::vector<fs::path> settings_file_in(const fs::path& dir) {
  if (!is_folder(dir)) return {};
  return {dir / "settings.json"};
}

json hook_entry(std::string_view source, std::string_view event, const fs::path& home,
                const fs::path& hook_file) {
  json entry = json::object();
  // Mallowen may run hooks in the background, except at session end, where
  // the process could be gone before the hook ran.
  if (source == "mallowen" && event != "SessionEnd") entry["async"] = true;
  entry["command"] = expected_hook_command(home, source, hook_file);
  if (source == "codex" || source == "mallowen") entry["statusMessage"] = "Quorvane";
  entry["timeout"] = kHookTimeoutSeconds;
  entry["type"] = "command";
  return entry;
}

json hook_group(std::string_view source, std::string_view event, const fs::path& home,
                const fs::path& hook_file) {
  json group = json::object();
  group["hooks"] = json::array({hook_entry(source, event, home, hook_file)});
  if (source != "codex") group["matcher"] = "";
  return group;
}

struct LoadedHooksFile {
  json document;
  bool existed = false;  // only an existing file gets a backup
};

// A hook file kept as a link (a managed dotfiles folder, say) must stay a
// link: the new content goes to the file it points at, not over the link.
std::expected<fs::path, std::string> resolve_write_target(const fs::path& location) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(location, ec))) return location;
  fs::path target = fs::canonical(location, ec);
  if (ec) return std::unexpected(location.string() + ": " + os_error_text(ec.value()));
  return target;
}

std::expected<LoadedHooksFile, std::string> load_hooks_file(const fs::path& path) {
  const std::string name = path.string();
  auto content = read_file_if_exists(path);
  if (!content) return std::unexpected(name + ": " + content.error());
  if (!*content) return LoadedHooksFile{json::object(), false};

  // Another application's file is written back whole: one whose integers
  // this system could keep only rounded would come back with other values.
  auto parsed = parse_json(**content);
  if (!parsed || json_has_integer_beyond_64_bits(**content))
    return std::unexpected(name + std::string(kNotJsonSuffix));
  json& doc = *parsed;
  if (!doc.is_object()) return std::unexpected(name + std::string(kInvalidHooksSuffix));
  const json& hooks = json_member(doc, "hooks");
  if (!hooks.is_null()) {
    if (!hooks.is_object()) return std::unexpected(name + std::string(kInvalidHooksSuffix));
    for (const auto& [event, groups] : hooks.items()) {
      if (!groups.is_array()) return std::unexpected(std::string(kInvalidEvent));
      for (const json& group : groups) {
        if (!group.is_object()) return std::unexpected(std::string(kInvalidGroup));
        auto inner = group.find("hooks");
        if (inner != group.end() && !inner->is_array())
          return std::unexpected(std::string(kInvalidGroup));
      }
    }
  }
  return LoadedHooksFile{std::move(doc), true};
}

}  // namespace

std::span<const std::string_view> source_hook_events(std::string_view source) {
  if (source == "codex") return kCodexEvents;
  if (source == "mallowen") return kMallowenEvents;
  return kZephrinEvents;
}

bool hook_folder_exists(const fs::path& hook_file) {
  fs::path parent = hook_file.parent_path();
  return !parent.empty() && is_folder(parent);
}

std::vector<fs::path> hook_file_locations(const AdapterHost& host, std::string_view source) {
  std::string configured = value_text(json_member(source_settings(host.settings, source), "path"));
  if (source == "codex") {
    std::vector<fs::path> roots = host_source_roots(host, "codex");
    if (roots.empty()) return {};
    return {roots.front() / "hooks.json"};
  }
  if (source == "mallowen") return mallowen_hook_files(host.home, configured);
  return zephrin_hook_files(host.home, configured);
}

std::vector<fs::path> mallowen_hook_files(const fs::path& home, std::string_view configured) {
  if (!configured.empty()) return settings_file_in(expand_home_path(home, configured));
  std::vector<fs::path> files;
  const fs::path international = home / ".mallowen-ai";
  if (is_folder(international) || path_exists(international / "settings.json"))
    files.push_back(international / "settings.json");
  // The domestic folder also holds other data: it counts only once Mallowen
  // has written its settings or database there.
  const fs::path domestic = home / ".mallowen";
  if (is_folder(domestic) &&
      (path_exists(domestic / "settings.json") || path_exists(domestic / "mallowen.db")))
    files.push_back(domestic / "settings.json");
  return files;
}

std::vector<fs::path> zephrin_hook_files(const fs::path& home, std::string_view configured) {
  // A path to the IDE's state database names no hook folder: look in the
  // built-in folders instead.
  if (!configured.empty() && !configured.ends_with(".vscdb"))
    return settings_file_in(expand_home_path(home, configured));
  std::vector<fs::path> files;
  for (std::string_view name : {".zephrin", ".zephrincn"}) {
    const fs::path dir = home / name;
    if (is_folder(dir)) files.push_back(dir / "settings.json");
  }
  return files;
}

std::string mallowen_hook_edition(const fs::path& hook_file) {
  return hook_file.parent_path().filename() == ".mallowen-ai" ? "international"
                                                               : "domestic";
}

std::string hook_command_line(const fs::path& exe, const fs::path& home,
                              std::string_view source,
                              std::optional<std::string_view> edition) {
  std::string line = shell_single_quote(exe.string());
  line += " hook --home ";
  line += shell_single_quote(home.string());
  line += " --source ";
  line += source;
  if (edition) {
    line += " --edition ";
    line += *edition;
  }
  return line;
}

std::string expected_hook_command(const fs::path& home, std::string_view source,
                                  const fs::path& hook_file) {
  std::optional<std::string> edition;
  if (source == "mallowen") edition = mallowen_hook_edition(hook_file);
  return hook_command_line(installed_runtime_path(home), home, source,
                           edition ? std::optional<std::string_view>(*edition) : std::nullopt);
}

bool is_own_hook_entry(const AdapterHost& host, std::string_view source,
                       const fs::path& hook_file, const json& entry) {
  const std::string command = member_text(entry, "command");
  if (command == expected_hook_command(host.home, source, hook_file)) return true;
  // Entries written before the edition was part of the command line.
  if (source == "mallowen" &&
      command == hook_command_line(installed_runtime_path(host.home), host.home, "mallowen",
                                   std::nullopt))
    return true;
  if (!command.starts_with(kScriptInterpreter)) return false;
  const std::string script =
      (hook_file.parent_path() / "hooks" / legacy_script_name(source)).string();
  std::string_view argument = std::string_view(command).substr(kScriptInterpreter.size());
  return argument == script || argument == shell_single_quote(script);
}

bool strip_own_hook_entries(const AdapterHost& host, std::string_view source,
                            const fs::path& hook_file, json& group) {
  if (is_own_hook_entry(host, source, hook_file, group)) return false;
  if (!group.is_object()) return true;
  auto inner = group.find("hooks");
  if (inner == group.end() || !inner->is_array()) return true;
  if (inner->empty()) return true;
  json kept = json::array();
  for (json& entry : *inner) {
    if (!is_own_hook_entry(host, source, hook_file, entry)) kept.push_back(std::move(entry));
  }
  if (kept.empty()) return false;
  *inner = std::move(kept);
  return true;
}

std::expected<json, std::string> read_hooks_file(const fs::path& path) {
  auto loaded = load_hooks_file(path);
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(loaded->document);
}

std::expected<void, std::string> apply_source_hooks(AdapterHost& host,
                                                    std::string_view source, bool install) {
  const std::vector<fs::path> locations = hook_file_locations(host, source);
  if (install) {
    if (locations.empty()) return std::unexpected(std::string(kNoConfigFolder));
    for (const fs::path& location : locations) {
      if (!hook_folder_exists(location)) return std::unexpected(std::string(kNoConfigFolder));
    }
  }

  // Every file is read and validated before the first one is written, so a
  // broken file leaves the whole source as it was.
  std::vector<LoadedHooksFile> loaded;
  loaded.reserve(locations.size());
  for (const fs::path& location : locations) {
    auto file = load_hooks_file(location);
    if (!file) return std::unexpected(file.error());
    loaded.push_back(std::move(*file));
  }

  // The entries about to be written must find the executable they call.
  if (install) {
    if (auto exe = install_runtime_binary(host.home); !exe)
      return std::unexpected(exe.error());
  }

  for (size_t i = 0; i < locations.size(); ++i) {
    const fs::path& location = locations[i];
    const json& original = loaded[i].document;
    json working = original;

    json& hooks = working["hooks"];
    if (hooks.is_null()) {
      if (!install) continue;  // nothing to remove; a missing file stays missing
      hooks = json::object();
    }

    // Every event, not only this source's list: entries of ours under an
    // event we no longer install must go too.
    for (auto& [event, groups] : hooks.items()) {
      json kept = json::array();
      for (json& group : groups) {
        if (strip_own_hook_entries(host, source, location, group))
          kept.push_back(std::move(group));
      }
      groups = std::move(kept);
    }

    if (install) {
      for (std::string_view event : source_hook_events(source)) {
        json& groups = hooks[std::string(event)];
        if (groups.is_null()) groups = json::array();
        groups.push_back(hook_group(source, event, host.home, location));
      }
    }

    if (json_equal(working, original)) continue;

    if (loaded[i].existed) {
      const fs::path backup = location.parent_path() / backup_file_name(source);
      if (!path_exists(backup)) {
        if (auto w = write_json_atomic(backup, original); !w) return w;
      }
    }
    auto target = resolve_write_target(location);
    if (!target) return std::unexpected(target.error());
    if (auto w = write_json_atomic(*target, working); !w) return w;
  }
  return {};
}
