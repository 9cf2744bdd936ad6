/*
 * Checks how resolve_source_roots chooses the folders or database files to read for a source. A
 * text `path` set for that very source wins, expanded under the home when it starts with "~/";
 * otherwise the source's own defaults under the home apply, and an unknown id falls back to the
 * zephrin folder. Settings that are not an object, or a path that is not text, fall back to the
 * defaults as well.
 */
#include "source_roots.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings.h"

namespace {

const fs::path kHome = "/home/u";

// Default settings with one source's `path` replaced by any JSON value, so type handling can be
// tested too.
json with_path(std::string_view source, json path) {
  json settings = default_settings();
  settings["sources"][std::string(source)]["path"] = std::move(path);
  return settings;
}

std::vector<std::string> as_strings(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const fs::path& p : paths) out.push_back(p.string());
  return out;
}

TEST(SourceRoots, ConfiguredPathOrDefaults) {
  struct Case {
    std::string name;
    json settings;
    std::string source;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> codeg_defaults = {
      "/home/u/Library/Application Support/app.codeg/codeg.db",
      "/home/u/Library/Application Support/codeg/codeg.db",
      "/home/u/.local/share/codeg/codeg.db",
  };
  const std::vector<std::string> zephrin_defaults = {"/home/u/.zephrin", "/home/u/.zephrincn"};
  const std::vector<Case> cases = {
      {"codex default", default_settings(), "codex", {"/home/u/.codex"}},
      {"mallowen default", default_settings(), "mallowen",
       {"/home/u/.mallowen-ai", "/home/u/.mallowen"}},
      {"zephrin-ide default", default_settings(), "zephrin-ide", zephrin_defaults},
      {"codeg default", default_settings(), "codeg", codeg_defaults},
      {"unknown id", default_settings(), "custom:tool", {"/home/u/.zephrin"}},
      {"settings not a document", json("x"), "codex", {"/home/u/.codex"}},
      {"path not a text", with_path("codex", 7), "codex", {"/home/u/.codex"}},
      {"another source's path", with_path("mallowen", "/opt/m"), "codex", {"/home/u/.codex"}},

      {"home-relative", with_path("codex", "~/work/.codex"), "codex", {"/home/u/work/.codex"}},
      {"home itself", with_path("codex", "~/"), "codex", {"/home/u"}},
      {"extra slash stays under home", with_path("codex", "~//etc"), "codex",
       {"/home/u/etc"}},
      {"absolute", with_path("codex", "/opt/codex"), "codex", {"/opt/codex"}},
      {"absolute database file", with_path("codeg", "/data/codeg.db"), "codeg",
       {"/data/codeg.db"}},
      {"taken as it stands", with_path("mallowen", " /m "), "mallowen", {" /m "}},
      {"configured unknown id", with_path("custom:tool", "/t"), "custom:tool", {"/t"}},

      {"zephrin-ide state database ignored", with_path("zephrin-ide", "/x/state.vscdb"),
       "zephrin-ide", zephrin_defaults},
      {"zephrin-ide home state database ignored", with_path("zephrin-ide", "~/s.vscdb"),
       "zephrin-ide", zephrin_defaults},
      {"zephrin-ide folder", with_path("zephrin-ide", "/x/vscdb"), "zephrin-ide", {"/x/vscdb"}},
      {".vscdb kept for mallowen", with_path("mallowen", "/x/state.vscdb"), "mallowen",
       {"/x/state.vscdb"}},
  };
  // "~//etc" stays under the home instead of becoming absolute, " /m " is not trimmed, and only
  // zephrin-ide ignores a path ending in ".vscdb" and falls back to its defaults, while a folder
  // merely named vscdb is kept.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as_strings(resolve_source_roots(kHome, c.settings, c.source)), c.expected);
  }
  // The codeg defaults are exactly the candidates of join_codeg_db_candidates, in the same order.
  EXPECT_EQ(as_strings(join_codeg_db_candidates(kHome)), codeg_defaults);
}

}  // namespace
