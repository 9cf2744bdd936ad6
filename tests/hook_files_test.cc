/*
 * Exercises the hook-file layer. hook_file_locations picks a source's settings files from its app
 * folders or configured path. hook_command_line and expected_hook_command build the shell command
 * that calls the installed runtime, and is_own_hook_entry and strip_own_hook_entries recognise and
 * remove that command. read_hooks_file validates a file, and apply_source_hooks drives all of
 * these to install or remove. Each test runs in a scratch home from ScratchHomeTest: at() builds
 * paths under home_ and stamp() tells whether a file was rewritten.
 */
#include "hook_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/host.h"
#include "files.h"
#include "json_util.h"
#include "lib.h"
#include "settings.h"
#include "support/host_fixture.h"
#include "support/json_is.h"

namespace {

// The message apply_source_hooks returns when a source has no application folder to install into;
// tests compare it byte for byte.
constexpr std::string_view kNoFolder = "未找到应用配置目录，请先安装应用或设置路径";

class HookFilesTest : public ScratchHomeTest {
 protected:
  // Passing the file's absolute path lets the mallowen edition in the expected command follow the
  // folder the file sits in.
  std::string command(std::string_view source, std::string_view rel_file) const {
    return expected_hook_command(home_, source, at(rel_file));
  }
};

// lexically_relative works on the text alone, so the expectations stay the same whatever scratch
// folder the test gets.
std::vector<std::string> relative(const std::vector<fs::path>& paths, const fs::path& home) {
  std::vector<std::string> out;
  for (const fs::path& p : paths) out.push_back(p.lexically_relative(home).string());
  return out;
}

// --- where the files are ---------------------------------------------------

TEST_F(HookFilesTest, LocationsFollowTheAppFoldersAndConfiguredPaths) {
  // Before the lookup, dirs are created and files are written with {}. A non-empty configured
  // value is first stored as the source's path setting.
  struct Case {
    std::string name;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::string source;
    std::string configured;
    std::vector<std::string> expected;
  };
  // Codex yields its default file even when the folder is missing. A mallowen domestic folder
  // counts only with a database or settings file in it, and the international folder is listed
  // first. A configured mallowen folder that is missing, or that names a .vscdb file, gives
  // nothing rather than the defaults, whereas a zephrin .vscdb path falls back to the default
  // folders. An unknown source finds .zephrin as zephrin-ide would.
  const std::vector<Case> cases = {
      {"codex default, folder missing", {}, {}, "codex", "", {".codex/hooks.json"}},
      {"codex configured under home", {}, {}, "codex", "~/cx", {"cx/hooks.json"}},
      {"mallowen nothing installed", {}, {}, "mallowen", "", {}},
      {"mallowen international folder", {".mallowen-ai"}, {}, "mallowen", "",
       {".mallowen-ai/settings.json"}},
      {"mallowen domestic folder alone is not enough", {".mallowen"}, {}, "mallowen", "", {}},
      {"mallowen domestic with database", {}, {".mallowen/mallowen.db"}, "mallowen", "",
       {".mallowen/settings.json"}},
      {"mallowen both, international first", {".mallowen-ai"}, {".mallowen/settings.json"},
       "mallowen", "", {".mallowen-ai/settings.json", ".mallowen/settings.json"}},
      {"mallowen configured folder", {"m"}, {}, "mallowen", "~/m", {"m/settings.json"}},
      {"mallowen configured folder missing", {".mallowen-ai"}, {}, "mallowen", "~/m", {}},
      {"mallowen takes a .vscdb path as it stands", {".mallowen-ai"}, {"m.vscdb"},
       "mallowen", "~/m.vscdb", {}},
      {"zephrin both editions", {".zephrin", ".zephrincn"}, {}, "zephrin-ide", "",
       {".zephrin/settings.json", ".zephrincn/settings.json"}},
      {"zephrin file where a folder should be", {}, {".zephrin"}, "zephrin-ide", "", {}},
      {"zephrin database path falls back", {".zephrincn"}, {"state.vscdb"}, "zephrin-ide",
       "~/state.vscdb", {".zephrincn/settings.json"}},
      {"zephrin configured folder", {"z", ".zephrin"}, {}, "zephrin-ide", "~/z",
       {"z/settings.json"}},
      {"a doubled slash stays under home", {"z"}, {}, "zephrin-ide", "~//z",
       {"z/settings.json"}},
      {"unknown source looks like zephrin", {".zephrin"}, {}, "other", "",
       {".zephrin/settings.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // reset() runs before each case so the folders and configured path of one case do not show up
    // in the next.
    reset();
    for (const std::string& d : c.dirs) mkdir(d);
    for (const std::string& f : c.files) write(f, "{}");
    if (!c.configured.empty()) set_path(c.source, c.configured);
    EXPECT_EQ(relative(hook_file_locations(*host_, c.source), home_), c.expected);
  }
}

// An absolute configured path skips the ~ expansion and gets settings.json appended directly.
TEST_F(HookFilesTest, ConfiguredAbsolutePathIsTakenAsItStands) {
  mkdir("abs");
  set_path("mallowen", at("abs").string());
  EXPECT_EQ(hook_file_locations(*host_, "mallowen"),
            std::vector<fs::path>{at("abs") / "settings.json"});
}

// --- the command line ------------------------------------------------------

TEST(HookCommand, QuotesBothPathsAndAppendsTheEdition) {
  // Both paths are single-quoted for a POSIX shell, and an embedded quote becomes '\''; for
  // example /home/it's turns into '/home/it'\''s'. The source name goes unquoted, and --edition is
  // added only when an edition is given.
  EXPECT_EQ(hook_command_line("/opt/q r/x.exe", "/home/it's", "codex", std::nullopt),
            "'/opt/q r/x.exe' hook --home '/home/it'\\''s' --source codex");
  EXPECT_EQ(hook_command_line("/e", "/h", "mallowen", "domestic"),
            "'/e' hook --home '/h' --source mallowen --edition domestic");

  // The expected command points at .quorvane/bin/quorvane-runtime-v1.exe under home. For mallowen
  // the edition comes from the file's folder: .mallowen-ai gives international and .mallowen gives
  // domestic. Codex and zephrin-ide get none.
  EXPECT_EQ(expected_hook_command("/h", "codex", "/h/.codex/hooks.json"),
            "'/h/.quorvane/bin/quorvane-runtime-v1.exe' hook --home '/h' --source codex");
  EXPECT_EQ(expected_hook_command("/h", "mallowen", "/h/.mallowen-ai/settings.json"),
            "'/h/.quorvane/bin/quorvane-runtime-v1.exe' hook --home '/h' --source mallowen"
            " --edition international");
  EXPECT_EQ(expected_hook_command("/h", "mallowen", "/h/.mallowen/settings.json"),
            "'/h/.quorvane/bin/quorvane-runtime-v1.exe' hook --home '/h' --source mallowen"
            " --edition domestic");
  // A bare file name with no folder gives domestic.
  EXPECT_EQ(mallowen_hook_edition("settings.json"), "domestic");
  EXPECT_EQ(expected_hook_command("/h", "zephrin-ide", "/h/.zephrin/settings.json"),
            "'/h/.quorvane/bin/quorvane-runtime-v1.exe' hook --home '/h' --source zephrin-ide");
}

// --- recognising our own entries -------------------------------------------

TEST_F(HookFilesTest, RecognisesEveryFormOfItsOwnCommandAndNothingElse) {
  const fs::path codex_file = at(".codex/hooks.json");
  const fs::path mallowen_file = at(".mallowen/settings.json");
  const std::string exe = installed_runtime_path(home_).string();
  // A python-run script in the codex hooks folder is also a form of our hook, which is why
  // installing can replace it.
  const std::string script = (at(".codex/hooks") / "tindral-status.py").string();
  struct Case {
    std::string name;
    std::string source;
    fs::path file;
    json entry;
    bool own;
  };
  // Ownership needs the same home and the same source. Mallowen also accepts its command without
  // an edition, but not one naming the other edition, while codex accepts only its exact command.
  // The script form counts with a plain or quoted path, but only from this file's hooks folder and
  // only under this source's script name. Anything that is not an object with a text command is
  // foreign.
  const std::vector<Case> cases = {
      {"current codex command", "codex", codex_file,
       {{"command", command("codex", ".codex/hooks.json")}}, true},
      {"command of another home", "codex", codex_file,
       {{"command", expected_hook_command("/elsewhere", "codex", codex_file)}}, false},
      {"command for another source", "codex", codex_file,
       {{"command", command("zephrin-ide", ".codex/hooks.json")}}, false},
      {"mallowen with its edition", "mallowen", mallowen_file,
       {{"command", command("mallowen", ".mallowen/settings.json")}}, true},
      {"mallowen without edition", "mallowen", mallowen_file,
       {{"command", hook_command_line(exe, home_, "mallowen", std::nullopt)}}, true},
      {"mallowen with the other edition", "mallowen", mallowen_file,
       {{"command", hook_command_line(exe, home_, "mallowen", "international")}}, false},
      {"codex without edition is exact only", "codex", codex_file,
       {{"command", hook_command_line(exe, home_, "codex", "domestic")}}, false},
      {"script, plain path", "codex", codex_file,
       {{"command", "/usr/bin/python3 " + script}}, true},
      {"script, quoted path", "codex", codex_file,
       {{"command", "/usr/bin/python3 " + shell_single_quote(script)}}, true},
      {"script of another folder", "codex", codex_file,
       {{"command", "/usr/bin/python3 /tmp/hooks/tindral-status.py"}}, false},
      {"script of another source", "codex", codex_file,
       {{"command", "/usr/bin/python3 " + (at(".codex/hooks") / "tindral-mallowen.py").string()}},
       false},
      {"command that is not a text", "codex", codex_file, {{"command", 7}}, false},
      {"no command", "codex", codex_file, {{"type", "command"}}, false},
      {"not an object", "codex", codex_file, json("x"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_own_hook_entry(*host_, c.source, c.file, c.entry), c.own);
  }
}

// strip_own_hook_entries removes our entries from the group in place, keeping foreign ones in
// order, and returns whether the group stays. A group emptied by the strip goes, as does a group
// that is itself one of our entries. A group that was empty already, or that has no hooks member,
// stays untouched.
TEST_F(HookFilesTest, StripKeepsForeignEntriesAndDecidesWhichGroupsStay) {
  const fs::path file = at(".codex/hooks.json");
  const json ours = {{"command", command("codex", ".codex/hooks.json")}, {"type", "command"}};
  const json foreign = {{"command", "notify-send hi"}, {"type", "command"}};
  struct Case {
    std::string name;
    json group;
    bool keep;
    json after;
  };
  const std::vector<Case> cases = {
      {"mixed group keeps the foreign entry",
       {{"matcher", "x"}, {"hooks", {foreign, ours, foreign}}}, true,
       {{"matcher", "x"}, {"hooks", {foreign, foreign}}}},
      {"only ours", {{"hooks", {ours, ours}}}, false, nullptr},
      {"empty from the start", {{"hooks", json::array()}}, true, {{"hooks", json::array()}}},
      {"without hooks member", {{"matcher", "y"}}, true, {{"matcher", "y"}}},
      {"group carrying our command itself", ours, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json group = c.group;
    EXPECT_EQ(strip_own_hook_entries(*host_, "codex", file, group), c.keep);
    // Only kept groups are compared; the content of a dropped group is left unchecked.
    if (c.keep) {
      EXPECT_TRUE(json_equal(group, c.after)) << dump_compact(group);
    }
  }
}

// --- reading and validating ------------------------------------------------

TEST_F(HookFilesTest, ReadValidatesEveryLevelWithTheExactMessage) {
  const std::string path = at("f.json").string();
  struct Case {
    std::string content;
    std::string error;  // empty: valid
  };
  // The text must parse to an object. hooks may be missing or null, but otherwise must be an
  // object; every event must be an array, and every group an object whose hooks, when present, is
  // an array. Entries inside a group are not checked, so [1] passes. Errors at the first two
  // levels name the file and deeper ones do not. Invalid UTF-8 and arrays nested 600 deep both
  // count as invalid JSON.
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"({"hooks":null,"x":1})", ""},
      {R"({"hooks":{"Stop":[{"hooks":[1]},{"matcher":""}],"Other":[]}})", ""},
      {"", path + " 配置不是有效 JSON，未修改"},
      {"{", path + " 配置不是有效 JSON，未修改"},
      {std::string(600, '[') + std::string(600, ']'), path + " 配置不是有效 JSON，未修改"},
      {"\xff", path + " 配置不是有效 JSON，未修改"},
      {"[]", path + " Hooks 配置无效，未修改"},
      {"null", path + " Hooks 配置无效，未修改"},
      {R"({"hooks":[]})", path + " Hooks 配置无效，未修改"},
      {R"({"hooks":"x"})", path + " Hooks 配置无效，未修改"},
      {R"({"hooks":{"Stop":{}}})", "Hook 事件配置无效，未修改"},
      {R"({"hooks":{"Stop":null}})", "Hook 事件配置无效，未修改"},
      {R"({"hooks":{"Stop":[1]}})", "Hook 分组配置无效，未修改"},
      {R"({"hooks":{"Stop":[{"hooks":{}}]}})", "Hook 分组配置无效，未修改"},
      {R"({"hooks":{"Stop":[{"hooks":null}]}})", "Hook 分组配置无效，未修改"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    write("f.json", c.content);
    auto doc = read_hooks_file(path);
    if (c.error.empty()) {
      ASSERT_TRUE(doc) << doc.error();
      // A valid file comes back exactly as parsed, with unknown members kept.
      EXPECT_TRUE(json_equal(*doc, *parse_json(c.content)));
    } else {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error(), c.error);
    }
  }
}

TEST_F(HookFilesTest, MissingFileReadsEmptyAndAFolderIsAReadError) {
  // A missing file, even in a missing folder, reads as an empty object, which is what lets an
  // install create it.
  auto missing = read_hooks_file(at("none/settings.json"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(json_equal(*missing, json::object()));

  mkdir("dir/settings.json");
  auto folder = read_hooks_file(at("dir/settings.json"));
  ASSERT_FALSE(folder);
  // A folder at the file's path fails with the path followed by the system's error text.
  EXPECT_EQ(folder.error(), at("dir/settings.json").string() + ": Is a directory");
}

// --- installing ------------------------------------------------------------

TEST_F(HookFilesTest, CodexInstallCreatesTheFileWithEightEventsAndNoBackup) {
  mkdir(".codex");
  // Installing where no file existed creates one with the eight codex events, each holding one
  // group with one entry and no matcher. Since there was nothing to keep, no backup is written.
  ASSERT_TRUE(apply_source_hooks(*host_, "codex", true));

  const json entry = {{"command", command("codex", ".codex/hooks.json")},
                      {"statusMessage", "Quorvane"},
                      {"timeout", 3},
                      {"type", "command"}};
  json expected_hooks = json::object();
  for (const char* event : {"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse",
                            "PermissionRequest", "Stop", "Interrupt", "SessionEnd"})
    expected_hooks[event] = json::array({{{"hooks", {entry}}}});
  EXPECT_TRUE(json_equal(read(".codex/hooks.json"), {{"hooks", expected_hooks}}))
      << dump_compact(read(".codex/hooks.json"));
  EXPECT_FALSE(fs::exists(at(".codex/hooks.quorvane-before-rust.json")));

  // The command it installed names an executable that is really there.
  struct stat st;
  // The install also places the runtime, a regular file with the owner's execute bit, at the path
  // every command names.
  ASSERT_EQ(::stat(installed_runtime_path(home_).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
}

// The file is rewritten through the link rather than replaced, so the link survives and the target
// gets the hooks while its other members stay. After removal, an event whose only group was ours
// is left as an empty array, not deleted.
TEST_F(HookFilesTest, AHookFileKeptAsALinkStaysALink) {
  mkdir(".codex");
  mkdir("dotfiles");
  write("dotfiles/hooks.json", R"({"keep":1})");
  fs::create_symlink(at("dotfiles/hooks.json"), at(".codex/hooks.json"));

  ASSERT_TRUE(apply_source_hooks(*host_, "codex", true));
  EXPECT_TRUE(fs::is_symlink(at(".codex/hooks.json")));
  json written = read("dotfiles/hooks.json");
  EXPECT_TRUE(json_is(written["keep"], 1));
  EXPECT_EQ(written["hooks"].size(), 8u);

  ASSERT_TRUE(apply_source_hooks(*host_, "codex", false));
  EXPECT_TRUE(fs::is_symlink(at(".codex/hooks.json")));
  written = read("dotfiles/hooks.json");
  EXPECT_TRUE(json_is(written["keep"], 1));
  EXPECT_TRUE(json_equal(written["hooks"]["Stop"], json::array())) << dump_compact(written);
}

TEST_F(HookFilesTest, MallowenInstallKeepsOtherMembersBacksUpOnceAndIsStable) {
  // The original mixes a user group, unrelated members and a float, so the checks below show each
  // survives a rewrite.
  const std::string original =
      R"({"model":"m1","hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":"say done"}]}]},"theme":{"dark":true,"n":1.5}})";
  write(".mallowen-ai/settings.json", original);
  ASSERT_TRUE(apply_source_hooks(*host_, "mallowen", true));

  const json doc = read(".mallowen-ai/settings.json");
  EXPECT_EQ(doc["model"], "m1");
  EXPECT_TRUE(json_equal(doc["theme"], *parse_json(R"({"dark":true,"n":1.5})")));
  // The user's group stays first; ours follows.
  ASSERT_EQ(doc["hooks"]["Stop"].size(), 2u);
  EXPECT_EQ(doc["hooks"]["Stop"][0]["hooks"][0]["command"], "say done");
  // The install saves the file's original content as settings.quorvane-before-hooks.json beside
  // it.
  EXPECT_TRUE(json_equal(read(".mallowen-ai/settings.quorvane-before-hooks.json"),
                         *parse_json(original)));

  const std::string file = ".mallowen-ai/settings.json";
  const std::string backup = ".mallowen-ai/settings.quorvane-before-hooks.json";
  // A second install with nothing to change must leave both the file and the backup untouched, as
  // compared through stamp() before and after.
  auto file_before = stamp(file);
  auto backup_before = stamp(backup);
  ASSERT_TRUE(apply_source_hooks(*host_, "mallowen", true));
  EXPECT_EQ(stamp(file), file_before) << "an unchanged file was rewritten";
  EXPECT_EQ(stamp(backup), backup_before);
}

TEST_F(HookFilesTest, MallowenEntriesCarryAsyncAndTheFolderEdition) {
  // The international folder exists and the domestic one holds only a database, so both files are
  // written, each with its own folder's edition.
  mkdir(".mallowen-ai");
  write(".mallowen/mallowen.db", "");
  ASSERT_TRUE(apply_source_hooks(*host_, "mallowen", true));

  for (const auto& [rel, edition] :
       {std::pair{".mallowen-ai/settings.json", "international"},
        std::pair{".mallowen/settings.json", "domestic"}}) {
    SCOPED_TRACE(rel);
    const json hooks = read(rel)["hooks"];
    // Mallowen installs ten events. Every group has an empty matcher, every entry carries the
    // Quorvane status message, and every entry except the SessionEnd one is async.
    ASSERT_EQ(hooks.size(), 10u);
    for (std::string_view event : source_hook_events("mallowen")) {
      const json& group = hooks[std::string(event)][0];
      EXPECT_EQ(group["matcher"], "");
      const json& entry = group["hooks"][0];
      EXPECT_EQ(entry["command"].get<std::string>(),
                command("mallowen", rel));
      EXPECT_TRUE(entry["command"].get<std::string>().ends_with(
          std::string("--edition ") + edition));
      EXPECT_EQ(entry["statusMessage"], "Quorvane");
      if (event == "SessionEnd") {
        EXPECT_FALSE(entry.contains("async"));
      } else {
        EXPECT_EQ(entry["async"], true);
      }
    }
  }
}

TEST_F(HookFilesTest, ZephrinEntriesHaveAMatcherAndNoStatusMessage) {
  mkdir(".zephrincn");
  ASSERT_TRUE(apply_source_hooks(*host_, "zephrin-ide", true));
  const json hooks = read(".zephrincn/settings.json")["hooks"];
  // Zephrin installs seven events. Its entries carry only command, timeout and type, with no
  // status message and no async, and each group has an empty matcher.
  ASSERT_EQ(hooks.size(), 7u);
  for (std::string_view event : source_hook_events("zephrin-ide")) {
    const json expected = {
        {"hooks", {{{"command", command("zephrin-ide", ".zephrincn/settings.json")},
                    {"timeout", 3},
                    {"type", "command"}}}},
        {"matcher", ""}};
    EXPECT_TRUE(json_equal(hooks[std::string(event)], json::array({expected})));
  }
}

TEST_F(HookFilesTest, ReinstallMovesOurGroupBehindAGroupTheUserAppended) {
  mkdir(".codex");
  write(".codex/hooks.json", R"({"hooks":{}})");
  ASSERT_TRUE(apply_source_hooks(*host_, "codex", true));
  const std::string backup = ".codex/hooks.quorvane-before-rust.json";
  // Even a file holding only an empty hooks object is backed up on the first install.
  ASSERT_TRUE(json_equal(read(backup), *parse_json(R"({"hooks":{}})")));
  auto backup_stamp = stamp(backup);

  json doc = read(".codex/hooks.json");
  const json user_group = {{"hooks", {{{"command", "echo mine"}, {"type", "command"}}}}};
  // The user's group is appended after ours. On the second install our group is taken out and
  // added again at the end, giving the user's group first and ours second.
  doc["hooks"]["Stop"].push_back(user_group);
  write(".codex/hooks.json", dump_compact(doc));

  ASSERT_TRUE(apply_source_hooks(*host_, "codex", true));
  const json stop = read(".codex/hooks.json")["hooks"]["Stop"];
  ASSERT_EQ(stop.size(), 2u);
  EXPECT_TRUE(json_equal(stop[0], user_group));
  EXPECT_EQ(stop[1]["hooks"][0]["command"], command("codex", ".codex/hooks.json"));
  EXPECT_EQ(stamp(backup), backup_stamp) << "the backup is written only once";
}

TEST_F(HookFilesTest, InstallReplacesOldFormsAndOurEntriesUnderOtherEvents) {
  const std::string script = (at(".codex/hooks") / "tindral-status.py").string();
  const json legacy = {{"command", "/usr/bin/python3 " + shell_single_quote(script)}};
  const json ours = {{"command", command("codex", ".codex/hooks.json")}};
  // Stop holds the script form. Retired, an event the install does not write, holds our current
  // command next to a foreign one.
  json doc = {{"hooks",
               {{"Stop", {{{"hooks", {legacy}}}}},
                {"Retired", {{{"hooks", {ours, {{"command", "keep"}}}}}}}}}};
  write(".codex/hooks.json", dump_compact(doc));
  ASSERT_TRUE(apply_source_hooks(*host_, "codex", true));
  const json hooks = read(".codex/hooks.json")["hooks"];
  // The script form's group is emptied and dropped, leaving only the new group. Under Retired, our
  // entry goes and the foreign one stays.
  EXPECT_EQ(hooks["Stop"].size(), 1u);
  EXPECT_EQ(hooks["Stop"][0]["hooks"][0]["command"], ours["command"]);
  EXPECT_TRUE(json_equal(hooks["Retired"], *parse_json(R"([{"hooks":[{"command":"keep"}]}])")));
}

// --- removing --------------------------------------------------------------

TEST_F(HookFilesTest, RemovalTakesOnlyOurEntriesAndLeavesTheRestAsItWas) {
  const json ours = {{"command", command("zephrin-ide", ".zephrin/settings.json")},
                     {"type", "command"}};
  const json foreign = {{"command", "lint"}, {"type", "command"}};
  // Stop covers each group kind: mixed, only ours, empty from the start and without hooks.
  // SessionStart holds our entry directly in place of a group.
  const json doc = {
      {"editor", {{"font", 12}}},
      {"hooks",
       {{"Stop", {{{"hooks", {foreign, ours}}, {"matcher", ""}},
                  {{"hooks", {ours}}, {"matcher", ""}},
                  {{"hooks", json::array()}},
                  {{"matcher", "*"}}}},
        {"SessionStart", {ours}}}}};
  write(".zephrin/settings.json", dump_compact(doc));

  ASSERT_TRUE(apply_source_hooks(*host_, "zephrin-ide", false));
  // Removal keeps the foreign entry and drops both the group that held only ours and the group
  // that was our entry itself. The empty and hookless groups stay. The zephrin backup is named
  // settings.quorvane-before-ide-hooks.json and holds the document as it was before removal.
  const json expected = {
      {"editor", {{"font", 12}}},
      {"hooks",
       {{"Stop", {{{"hooks", {foreign}}, {"matcher", ""}},
                  {{"hooks", json::array()}},
                  {{"matcher", "*"}}}},
        {"SessionStart", json::array()}}}};
  EXPECT_TRUE(json_equal(read(".zephrin/settings.json"), expected))
      << dump_compact(read(".zephrin/settings.json"));
  EXPECT_TRUE(json_equal(read(".zephrin/settings.quorvane-before-ide-hooks.json"), doc));
  // What remains still reads as a valid hook file.
  EXPECT_TRUE(read_hooks_file(at(".zephrin/settings.json")));
}

TEST_F(HookFilesTest, InstallThenRemoveKeepsAGroupWithoutHooks) {
  mkdir(".codex");
  const std::string original = R"({"hooks":{"Stop":[{"matcher":"only"}]}})";
  write(".codex/hooks.json", original);
  ASSERT_TRUE(apply_source_hooks(*host_, "codex", true));
  // A group with only a matcher has nothing to strip, so it survives the install and the removal
  // that follows.
  EXPECT_TRUE(json_equal(read(".codex/hooks.json")["hooks"]["Stop"][0],
                         {{"matcher", "only"}}));
  ASSERT_TRUE(apply_source_hooks(*host_, "codex", false));
  const json after = read(".codex/hooks.json");
  EXPECT_TRUE(json_equal(after["hooks"]["Stop"], *parse_json(R"([{"matcher":"only"}])")));
  EXPECT_TRUE(read_hooks_file(at(".codex/hooks.json")));
}

TEST_F(HookFilesTest, RemovalWritesNothingWhenThereIsNothingToRemove) {
  // When nothing of ours is there to take, removal does not create a missing file. It also leaves
  // a file without hooks, or with only foreign hooks, unwritten, and writes no backup.
  mkdir(".codex");
  ASSERT_TRUE(apply_source_hooks(*host_, "codex", false));
  EXPECT_FALSE(fs::exists(at(".codex/hooks.json"))) << "a missing file was created";

  write(".codex/hooks.json", R"({"other":1})");
  auto before = stamp(".codex/hooks.json");
  ASSERT_TRUE(apply_source_hooks(*host_, "codex", false));
  EXPECT_EQ(stamp(".codex/hooks.json"), before);

  write(".codex/hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"command":"x"}]}]}})");
  before = stamp(".codex/hooks.json");
  ASSERT_TRUE(apply_source_hooks(*host_, "codex", false));
  EXPECT_EQ(stamp(".codex/hooks.json"), before);
  EXPECT_FALSE(fs::exists(at(".codex/hooks.quorvane-before-rust.json")));

  // Removal does not need the application's folder.
  EXPECT_TRUE(apply_source_hooks(*host_, "zephrin-ide", false));
  // Removal for a source whose folder does not exist succeeds without creating the folder.
  EXPECT_FALSE(fs::exists(at(".zephrin")));
}

// --- failures leave every file alone -----------------------------------------

TEST_F(HookFilesTest, InvalidFilesStopTheWholeSourceBeforeAnyWrite) {
  // Each case writes files, records their stamps, runs the operation and expects a failure with
  // the exact message. No written file may change, and neither the runtime nor any backup may
  // appear under home.
  struct Case {
    std::string name;
    std::string source;
    std::vector<std::pair<std::string, std::string>> files;  // written before
    std::vector<std::string> dirs;
    std::string error;  // "{home}" stands for the home directory
    bool install = true;
  };
  // The mallowen case fails on its second file although the first is valid, so every file is read
  // and checked before any is written. The last case shows the same for removal, with a group
  // error that does not name the file.
  const std::vector<Case> cases = {
      {"hooks is an array", "codex", {{".codex/hooks.json", R"({"hooks":[]})"}}, {},
       "{home}/.codex/hooks.json Hooks 配置无效，未修改"},
      {"second mallowen file is not JSON", "mallowen",
       {{".mallowen-ai/settings.json", R"({"a":1})"}, {".mallowen/settings.json", "{nope"}}, {},
       "{home}/.mallowen/settings.json 配置不是有效 JSON，未修改"},
      {"a folder where the hook file should be", "codex", {}, {".codex/hooks.json"},
       "{home}/.codex/hooks.json: Is a directory"},
      // Written back, the parser's rounded float would change the value.
      {"codex file with an integer beyond 64 bits", "codex",
       {{".codex/hooks.json", R"({"limit":18446744073709551616,"hooks":{}})"}}, {},
       "{home}/.codex/hooks.json 配置不是有效 JSON，未修改"},
      {"mallowen file with an integer beyond 64 bits", "mallowen",
       {{".mallowen-ai/settings.json", R"({"a":[-9223372036854775809]})"}}, {},
       "{home}/.mallowen-ai/settings.json 配置不是有效 JSON，未修改"},
      {"zephrin file with an integer beyond 64 bits", "zephrin-ide",
       {{".zephrin/settings.json", R"({"id":123456789012345678901234567890})"}}, {},
       "{home}/.zephrin/settings.json 配置不是有效 JSON，未修改"},
      {"removal validates too", "zephrin-ide",
       {{".zephrin/settings.json", R"({"a":1})"},
        {".zephrincn/settings.json", R"({"hooks":{"Stop":[[]]}})"}},
       {}, "Hook 分组配置无效，未修改", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    for (const auto& [rel, text] : c.files) write(rel, text);
    for (const std::string& d : c.dirs) mkdir(d);
    std::vector<std::optional<Stamp>> before;
    for (const auto& [rel, text] : c.files) before.push_back(stamp(rel));

    auto result = apply_source_hooks(*host_, c.source, c.install);
    ASSERT_FALSE(result);
    std::string expected = c.error;
    // {home} is replaced only at the start, since only the messages naming a file carry it.
    if (expected.starts_with("{home}")) expected.replace(0, 6, home_.string());
    EXPECT_EQ(result.error(), expected);
    for (size_t i = 0; i < c.files.size(); ++i)
      EXPECT_EQ(stamp(c.files[i].first), before[i]) << c.files[i].first;
    // Nothing was installed either: a failed install leaves no trace.
    EXPECT_FALSE(fs::exists(installed_runtime_path(home_)));
    // Any entry under home with quorvane-before in its name would be a backup written before the
    // failure.
    for (const auto& entry : fs::recursive_directory_iterator(home_))
      EXPECT_EQ(entry.path().filename().string().find("quorvane-before"), std::string::npos);
  }
}

TEST_F(HookFilesTest, NumbersAtTheLimitsOf64BitsAreWrittenBackUnchanged) {
  // 18446744073709551615 is the largest unsigned and -9223372036854775808 the smallest signed
  // 64-bit integer. Both must come back as the same digits, and 1.5 must come back unchanged.
  write(".codex/hooks.json",
        R"({"big":18446744073709551615,"low":-9223372036854775808,"f":1.5,"s":"1e999999"})");
  ASSERT_TRUE(apply_source_hooks(*host_, "codex", true));
  // The raw bytes are searched rather than reparsed, because a parse would hide a change in how a
  // number is written.
  std::ifstream in(at(".codex/hooks.json"), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find(R"("big":18446744073709551615)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("low":-9223372036854775808)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("f":1.5)"), std::string::npos) << text;
}

TEST_F(HookFilesTest, InstallNeedsEveryAppFolder) {
  // With no folders, zephrin and mallowen have no location at all, and codex has one whose folder
  // is missing. All three refuse with the same message.
  EXPECT_EQ(apply_source_hooks(*host_, "zephrin-ide", true).error(), kNoFolder);
  EXPECT_EQ(apply_source_hooks(*host_, "mallowen", true).error(), kNoFolder);
  // Codex always has a location; its folder must exist.
  EXPECT_EQ(apply_source_hooks(*host_, "codex", true).error(), kNoFolder);
  EXPECT_FALSE(fs::exists(installed_runtime_path(home_)));
}

TEST_F(HookFilesTest, InstallStopsWhenTheExecutableCannotBeInstalled) {
  mkdir(".codex");
  // A file at .quorvane/bin keeps the runtime from being installed. The error is passed on and the
  // hook file is never created, so no hooks are written for a command that could not run.
  write(".quorvane/bin", "a file where the folder should be");
  auto result = apply_source_hooks(*host_, "codex", true);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_FALSE(fs::exists(at(".codex/hooks.json")));
}

}  // namespace
