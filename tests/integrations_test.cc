/*
 * Tests how the integrations layer reports, changes and repairs hook installation for four
 * sources: codex, mallowen, zephrin-ide and codeg. Each test builds files in a scratch home
 * through the ScratchHomeTest helpers (mkdir, write, read, at, reset, stamp). It then calls
 * integration_status, handle_integrations_get, handle_integrations_set or
 * repair_enabled_integrations on host_ and checks statuses, messages, the choices stored in
 * .quorvane/integrations.json, and that failed calls leave files untouched. The last group starts
 * a real service on the home and drives it through call and poll. It runs an installed hook
 * command through /bin/sh and checks that the session it reports appears in the service.
 */
#include "integrations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/host.h"
#include "files.h"
#include "hook_files.h"
#include "json_util.h"
#include "lib.h"
#include "settings.h"
#include "support/host_fixture.h"
#include "support/process.h"
#include "support/running_service.h"

namespace {

// These are the exact messages the status objects carry, compared byte for byte, so the library
// and these constants must change together.
constexpr std::string_view kNoFolderStatus = "未找到应用配置目录";
constexpr std::string_view kInstalled = "Hooks 已安装";
constexpr std::string_view kPartial = "Hooks 不完整或运行文件缺失，请修复";
constexpr std::string_view kNotInstalled = "Hooks 未安装";

class IntegrationsTest : public ScratchHomeTest {
 protected:
  // Returns the same object that handle_integrations_get lists as one element of "sources".
  json status_of(std::string_view source) { return integration_status(*host_, source); }

  // A hook file holding our group under `events`, the way an install
  // writes it.
  std::string file_with_own(std::string_view source, std::string_view rel,
                            const std::vector<std::string_view>& events) const {
    // Builds {"hooks": {event: [{"hooks": [{"command": ...}]}]}}, one group per event. The command
    // comes from expected_hook_command for this home, source and file path. Because the command
    // depends on the path, a file built for one location does not count as ours at another.
    json hooks = json::object();
    for (std::string_view event : events) {
      hooks[std::string(event)] = json::array(
          {{{"hooks", {{{"command", expected_hook_command(home_, source, at(rel))}}}}}});
    }
    return dump_compact(json{{"hooks", hooks}});
  }
  // Only a regular file at this path is needed. AnEntryStandingAloneCountsLikeAGroup relies on it
  // being the path installed_runtime_path returns.
  void put_executable() const { write(".quorvane/bin/quorvane-runtime-v1.exe", "#!/bin/sh\n"); }
};

// Copies the span into a vector so cases can slice it and keep it in a struct.
std::vector<std::string_view> events_of(std::string_view source) {
  auto span = source_hook_events(source);
  return {span.begin(), span.end()};
}

// --- status ----------------------------------------------------------------

TEST_F(IntegrationsTest, FreshMachineWithOnlyCodexInstalled) {
  // Only the Codex folder exists, so only codex can reach not_installed. The others have nothing
  // to inspect.
  mkdir(".codex");
  auto doc = handle_integrations_get(*host_);
  ASSERT_TRUE(doc);
  const json& sources = (*doc)["sources"];
  // The document holds only the "sources" key, with the four sources in a fixed order: codex,
  // mallowen, zephrin-ide, codeg.
  ASSERT_EQ(doc->size(), 1u);
  ASSERT_EQ(sources.size(), 4u);

  const json codex = {{"automatic", true},
                      {"kind", "hooks"},
                      {"lastEventAt", nullptr},
                      {"locations", {at(".codex/hooks.json").string()}},
                      {"message", kNotInstalled},
                      {"source", "codex"},
                      {"status", "not_installed"}};
  EXPECT_TRUE(json_equal(sources[0], codex)) << dump_compact(sources[0]);
  // With no app folder, a hook source is unavailable and lists no locations at all.
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(sources[i]["status"], "unavailable");
    EXPECT_EQ(sources[i]["message"], kNoFolderStatus);
    EXPECT_TRUE(json_equal(sources[i]["locations"], json::array()));
    EXPECT_EQ(sources[i]["kind"], "hooks");
  }
  EXPECT_EQ(sources[1]["source"], "mallowen");
  EXPECT_EQ(sources[2]["source"], "zephrin-ide");

  const json& codeg = sources[3];
  EXPECT_EQ(codeg["source"], "codeg");
  EXPECT_EQ(codeg["kind"], "webhook");
  // Codeg's three candidate database paths are listed even though none of them exists.
  EXPECT_TRUE(json_equal(
      codeg["locations"],
      {at("Library/Application Support/app.codeg/codeg.db").string(),
       at("Library/Application Support/codeg/codeg.db").string(),
       at(".local/share/codeg/codeg.db").string()}));
  // No Codeg on this machine: its database cannot be read.
  EXPECT_EQ(codeg["status"], "unavailable");
  EXPECT_EQ(codeg["message"], "数据库不可读");
  // With no stored choices, every source defaults to automatic, and none has a recorded event.
  for (const json& s : sources) {
    EXPECT_EQ(s["automatic"], true);
    EXPECT_TRUE(s["lastEventAt"].is_null());
  }
}

TEST_F(IntegrationsTest, CodexStatusFollowsEntriesAndTheExecutable) {
  auto all = events_of("codex");
  // Drops the last event in source_hook_events order, leaving seven of the eight.
  auto seven = std::vector<std::string_view>(all.begin(), all.end() - 1);
  struct Case {
    std::string name;
    std::optional<std::string> foreign;     // the file as it stands, or ...
    std::vector<std::string_view> own;      // ... our groups under these events
    bool executable;
    std::string status;
  };
  // The status needs both our entries under every expected event and the executable. Entries
  // without our command count as nothing. Our group under an event outside the list gives partial,
  // not not_installed.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, {}, true, "not_installed"},
      {"foreign entries only",
       R"({"hooks":{"Stop":[{"hooks":[{"command":"echo"}]}],"SessionStart":[]}})", {}, true,
       "not_installed"},
      {"all eight without the executable", std::nullopt, all, false, "partial"},
      {"all eight with the executable", std::nullopt, all, true, "installed"},
      {"seven of eight", std::nullopt, seven, true, "partial"},
      {"ours under an event it does not install", std::nullopt, {"Retired"}, true, "partial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty home, so the Codex folder must be recreated.
    reset();
    mkdir(".codex");
    if (c.foreign) write(".codex/hooks.json", *c.foreign);
    // No case sets both fields. If one did, our groups would overwrite the foreign file.
    if (!c.own.empty()) write(".codex/hooks.json", file_with_own("codex", ".codex/hooks.json", c.own));
    if (c.executable) put_executable();
    const json status = status_of("codex");
    EXPECT_EQ(status["status"], c.status);
    // The message follows from the status; for example, "partial" expects kPartial.
    const std::string message = c.status == "installed" ? std::string(kInstalled)
                                : c.status == "partial" ? std::string(kPartial)
                                                        : std::string(kNotInstalled);
    EXPECT_EQ(status["message"], message);
  }
}

TEST_F(IntegrationsTest, AnEntryStandingAloneCountsLikeAGroup) {
  mkdir(".codex");
  json hooks = json::object();
  // Our entry sits directly in the event's array, with no wrapping group, and still counts as
  // installed.
  for (std::string_view event : source_hook_events("codex"))
    hooks[std::string(event)] = json::array(
        {{{"command", expected_hook_command(home_, "codex", at(".codex/hooks.json"))}}});
  write(".codex/hooks.json", dump_compact(json{{"hooks", hooks}}));
  put_executable();
  EXPECT_EQ(status_of("codex")["status"], "installed");

  // A folder where the executable should be is no executable.
  fs::remove(installed_runtime_path(home_));
  // A directory at the runtime path fails the check, so the otherwise complete install drops to
  // partial.
  mkdir(".quorvane/bin/quorvane-runtime-v1.exe");
  EXPECT_EQ(status_of("codex")["status"], "partial");
}

TEST_F(IntegrationsTest, MallowenStatusCountsEveryLocation) {
  // Writing the database creates the .mallowen folder, which makes it a second location. It lacks
  // our hooks, so the source is only partial.
  mkdir(".mallowen-ai");
  write(".mallowen/mallowen.db", "");
  put_executable();
  write(".mallowen-ai/settings.json",
        file_with_own("mallowen", ".mallowen-ai/settings.json", events_of("mallowen")));
  EXPECT_EQ(status_of("mallowen")["status"], "partial");

  write(".mallowen/settings.json",
        file_with_own("mallowen", ".mallowen/settings.json", events_of("mallowen")));
  // Once both folders carry a full set, the status is installed and both locations are listed.
  const json status = status_of("mallowen");
  EXPECT_EQ(status["status"], "installed");
  EXPECT_EQ(status["locations"].size(), 2u);

  // The file of the other edition's folder does not count here.
  write(".mallowen/settings.json",
        file_with_own("mallowen", ".mallowen-ai/settings.json", events_of("mallowen")));
  EXPECT_EQ(status_of("mallowen")["status"], "partial");
}

TEST_F(IntegrationsTest, BrokenFilesAndMissingFoldersBecomeStatuses) {
  mkdir(".codex");
  // Unparsable JSON gives an error status naming the file, and the file is not touched.
  write(".codex/hooks.json", "{oops");
  json status = status_of("codex");
  EXPECT_EQ(status["status"], "error");
  EXPECT_EQ(status["message"], at(".codex/hooks.json").string() + " 配置不是有效 JSON，未修改");

  fs::remove(at(".codex/hooks.json"));
  // A directory in place of the file makes the read fail. The message is the path followed by the
  // system error text.
  mkdir(".codex/hooks.json");
  status = status_of("codex");
  EXPECT_EQ(status["status"], "error");
  EXPECT_EQ(status["message"], at(".codex/hooks.json").string() + ": Is a directory");

  // A configured folder that is not there: the location is still listed.
  host_->settings["sources"]["codex"]["path"] = "~/gone";
  status = status_of("codex");
  EXPECT_EQ(status["status"], "unavailable");
  EXPECT_EQ(status["message"], kNoFolderStatus);
  EXPECT_TRUE(json_equal(status["locations"], {at("gone/hooks.json").string()}));
}

TEST_F(IntegrationsTest, AutomaticAndLastEventComeFromTheHost) {
  // Choices are keyed by source. A source with no entry, such as codex here, still reports
  // automatic true.
  host_->integration_choices = {{"mallowen", false}, {"codeg", true}};
  // The stored number comes back unchanged as an unsigned integer, and only for that source.
  host_->last_hook_at["zephrin-ide"] = 1700000000123;
  auto doc = handle_integrations_get(*host_);
  ASSERT_TRUE(doc);
  const json& sources = (*doc)["sources"];
  EXPECT_EQ(sources[0]["automatic"], true);
  EXPECT_EQ(sources[1]["automatic"], false);
  EXPECT_EQ(sources[3]["automatic"], true);
  EXPECT_TRUE(json_equal(sources[2]["lastEventAt"], json(uint64_t{1700000000123})));
  EXPECT_TRUE(sources[0]["lastEventAt"].is_null());
}

// --- integrations_set ------------------------------------------------------

TEST_F(IntegrationsTest, SetRefusesUnknownSourcesAndActionsWithoutChangingAnything) {
  mkdir(".codex");
  struct Case {
    json payload;
    std::string error;
  };
  // The source is checked before the action, so a non-object payload fails on the source. Source
  // names are matched case-sensitively, and a non-string value is rejected. Codeg install is
  // refused while its enabled setting is false.
  const std::vector<Case> cases = {
      {{{"source", "custom:tool"}, {"action", "install"}}, "未知接入来源"},
      {{{"source", "Codex"}, {"action", "install"}}, "未知接入来源"},
      {{{"source", 1}, {"action", "install"}}, "未知接入来源"},
      {{{"action", "install"}}, "未知接入来源"},
      {json::array({"codex", "install"}), "未知接入来源"},
      {{{"source", "codex"}, {"action", "remove"}}, "未知接入操作"},
      {{{"source", "codex"}}, "未知接入操作"},
      {{{"source", "codex"}, {"action", true}}, "未知接入操作"},
      // Codeg's webhook can only be registered while Codeg is watched.
      {{{"source", "codeg"}, {"action", "install"}}, "请先开启 Codeg 监听，再注册 Webhook"},
  };
  host_->settings["sources"]["codeg"]["enabled"] = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(dump_compact(c.payload));
    auto result = handle_integrations_set(*host_, c.payload);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // No rejected payload stored a choice on disk or in memory, or wrote a hook file.
  EXPECT_FALSE(fs::exists(at(".quorvane/integrations.json")));
  EXPECT_FALSE(fs::exists(at(".codex/hooks.json")));
  EXPECT_TRUE(json_equal(host_->integration_choices, json::object()));
}

TEST_F(IntegrationsTest, InstallAndUninstallCodex) {
  mkdir(".codex");
  // Install records the choice as true and writes entries under all eight Codex events.
  auto installed = handle_integrations_set(*host_, {{"source", "codex"}, {"action", "install"}});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ((*installed)["sources"][0]["status"], "installed");
  EXPECT_TRUE(json_equal(read(".quorvane/integrations.json"), {{"codex", true}}));
  EXPECT_EQ(read(".codex/hooks.json")["hooks"].size(), 8u);

  auto removed = handle_integrations_set(*host_, {{"source", "codex"}, {"action", "uninstall"}});
  ASSERT_TRUE(removed) << removed.error();
  const json& codex = (*removed)["sources"][0];
  EXPECT_EQ(codex["status"], "not_installed");
  EXPECT_EQ(codex["automatic"], false);
  EXPECT_TRUE(json_equal(read(".quorvane/integrations.json"), {{"codex", false}}));
  const json after = read(".codex/hooks.json");
  // Uninstall keeps each event key but empties its array.
  for (const auto& [event, groups] : after["hooks"].items()) EXPECT_TRUE(groups.empty()) << event;
}

TEST_F(IntegrationsTest, UninstallCodegNeedsNoCodeg) {
  // No Codeg database exists, yet uninstall succeeds and records false.
  auto result = handle_integrations_set(*host_, {{"source", "codeg"}, {"action", "uninstall"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["sources"][3]["automatic"], false);
  EXPECT_TRUE(json_equal(read(".quorvane/integrations.json"), {{"codeg", false}}));
}

// "Stop" holds an object rather than an array, so the install is refused. The earlier choice of
// false is still replaced.
TEST_F(IntegrationsTest, AFailedInstallKeepsTheNewChoiceAndTheFile) {
  mkdir(".zephrin");
  write(".zephrin/settings.json", R"({"hooks":{"Stop":{}}})");
  host_->integration_choices = {{"zephrin-ide", false}};
  auto before = stamp(".zephrin/settings.json");
  auto result =
      handle_integrations_set(*host_, {{"source", "zephrin-ide"}, {"action", "install"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Hook 事件配置无效，未修改");
  // The unchanged stamp shows the invalid file was left exactly as it was.
  EXPECT_EQ(stamp(".zephrin/settings.json"), before);
  // The choice is stored before the hook file is attempted, so it persists after the failure.
  EXPECT_TRUE(json_equal(read(".quorvane/integrations.json"), {{"zephrin-ide", true}}));
  EXPECT_TRUE(is_source_enabled(*host_, "zephrin-ide"));
}

TEST_F(IntegrationsTest, AChoiceThatCannotBeStoredChangesNothing) {
  mkdir(".codex");
  // Storing the choice comes first. When it fails, the action stops before any hook file is
  // written and leaves the in-memory choices alone.
  mkdir(".quorvane/integrations.json");  // a folder: the rename over it fails
  auto result = handle_integrations_set(*host_, {{"source", "codex"}, {"action", "install"}});
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_FALSE(fs::exists(at(".codex/hooks.json")));
  EXPECT_TRUE(json_equal(host_->integration_choices, json::object()));
}

// --- repair ----------------------------------------------------------------

TEST_F(IntegrationsTest, RepairJoinsEveryFailureInSourceOrder) {
  mkdir(".codex");
  // "[]" parses but has the wrong shape, which gives a different message from the unparsable file
  // below.
  write(".codex/hooks.json", "[]");
  write(".mallowen-ai/settings.json", "nope");
  mkdir(".zephrin");
  auto warning = repair_enabled_integrations(*host_);
  ASSERT_TRUE(warning);
  // Failures are joined with a full-width semicolon in source order, codex before mallowen.
  EXPECT_EQ(*warning, at(".codex/hooks.json").string() + " Hooks 配置无效，未修改；" +
                          at(".mallowen-ai/settings.json").string() +
                          " 配置不是有效 JSON，未修改");
  // The source between the failures was still repaired.
  EXPECT_EQ(status_of("zephrin-ide")["status"], "installed");
}

TEST_F(IntegrationsTest, RepairSkipsSourcesThatAreOffOrNotInstalled) {
  mkdir(".codex");
  mkdir(".mallowen-ai");
  // Codex is turned off by choice and mallowen by its enabled setting. zephrin-ide is skipped for
  // lack of a folder.
  host_->integration_choices = {{"codex", false}};
  host_->settings["sources"]["mallowen"]["enabled"] = false;
  // zephrin-ide: no folder at all.
  EXPECT_EQ(repair_enabled_integrations(*host_), std::nullopt);
  EXPECT_FALSE(fs::exists(at(".codex/hooks.json")));
  EXPECT_FALSE(fs::exists(at(".mallowen-ai/settings.json")));
  // With nothing to repair, not even the runtime executable is installed.
  EXPECT_FALSE(fs::exists(installed_runtime_path(home_)));

  // Clearing the choices turns codex back on by default. Mallowen stays skipped because its
  // setting is still false.
  host_->integration_choices = json::object();
  EXPECT_EQ(repair_enabled_integrations(*host_), std::nullopt);
  EXPECT_EQ(status_of("codex")["status"], "installed");
  EXPECT_EQ(status_of("mallowen")["status"], "not_installed");
}

// --- through a real service ------------------------------------------------

constexpr const char* kClient = "integrations-test";

TEST_F(IntegrationsTest, ServiceInstallsHooksWhoseCommandReallyDelivers) {
  // A home whose path only survives the shell when quoted right.
  home_ = fixture_->make_dir("it's a $HOME");
  mkdir(".codex");
  // The service must accept greet before calls and polls are meaningful.
  RunningService service(home_);
  ASSERT_TRUE(service.greet(kClient)) << service.process().err();

  // Start-up already repaired the hooks of the enabled Codex source.
  auto doc = service.call("integrations_get", nullptr);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ((*doc)["sources"][0]["status"], "installed");
  // A null warning means the start-up repair met no failure.
  EXPECT_TRUE(service.poll(kClient)["warning"].is_null());

  auto removed = service.call("integrations_set", {{"source", "codex"}, {"action", "uninstall"}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)["sources"][0]["status"], "not_installed");
  EXPECT_TRUE(json_equal(read(".quorvane/integrations.json"), {{"codex", false}}));

  auto installed = service.call("integrations_set", {{"source", "codex"}, {"action", "install"}});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ((*installed)["sources"][0]["status"], "installed");

  // Run exactly what Codex would run, through a shell.
  const json hooks = read(".codex/hooks.json")["hooks"];
  // Including the process id keeps the session key distinct from other runs.
  const std::string session_id = "e2e-" + std::to_string(::getpid());
  for (const char* event : {"SessionStart", "UserPromptSubmit"}) {
    const json& groups = hooks[event];
    ASSERT_EQ(groups.size(), 1u) << event;
    const std::string command = groups[0]["hooks"][0]["command"].get<std::string>();
    ProcessOptions hook_run;
    hook_run.program = "/bin/sh";
    hook_run.args = {"-c", command};
    // This is the JSON a hook receives on stdin. The command must pass it on to the service.
    hook_run.stdin_bytes = dump_compact(json{{"hook_event_name", event},
                                             {"session_id", session_id},
                                             {"cwd", "/work/e2e"},
                                             {"prompt", "run the installed hook"}});
    ProcessResult run = run_process(hook_run);
    EXPECT_EQ(run.exit_code, 0) << event << ": " << run.err;
  }

  // The service lists the session under "codex:" plus the session id. A null result means nothing
  // was delivered.
  EXPECT_FALSE(service.session_once_listed(kClient, "codex:" + session_id).is_null())
      << dump_compact(service.poll(kClient));
}

TEST_F(IntegrationsTest, ServiceReportsABrokenHookFileAsThePollWarning) {
  // Start-up repair fails on this file and reports the failure as the poll warning, without
  // rewriting it.
  write(".codex/hooks.json", "[]");
  auto before = stamp(".codex/hooks.json");
  RunningService service(home_);
  ASSERT_TRUE(service.greet(kClient)) << service.process().err();
  const json reply = service.poll(kClient);
  EXPECT_EQ(reply["warning"], at(".codex/hooks.json").string() + " Hooks 配置无效，未修改");
  EXPECT_EQ(stamp(".codex/hooks.json"), before);

  auto doc = service.call("integrations_get", nullptr);
  ASSERT_TRUE(doc) << doc.error();
  // The broken file also shows as an error status afterwards.
  EXPECT_EQ((*doc)["sources"][0]["status"], "error");
}

TEST_F(IntegrationsTest, ServiceRepairsHooksAfterSettingsAreSaved) {
  json settings = default_settings();
  settings["sources"]["codex"]["path"] = "~/later";
  // The settings are saved before start so the Codex path points at a folder that does not exist
  // yet.
  ASSERT_TRUE(write_json_atomic(at(".quorvane/settings.json"), settings));
  RunningService service(home_);
  ASSERT_TRUE(service.greet(kClient)) << service.process().err();
  EXPECT_TRUE(service.poll(kClient)["warning"].is_null());  // no folder: nothing to repair
  EXPECT_FALSE(fs::exists(at("later/hooks.json")));

  mkdir("later");
  // Saving the same settings again triggers a repair, which now finds the folder and installs all
  // eight events.
  auto saved = service.call("settings_set", settings);
  ASSERT_TRUE(saved) << saved.error();
  auto doc = service.call("integrations_get", nullptr);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ((*doc)["sources"][0]["status"], "installed");
  EXPECT_EQ(read("later/hooks.json")["hooks"].size(), 8u);
}

}  // namespace
