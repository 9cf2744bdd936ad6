/*
 * Exercises loading the adapter host, its per-source integration switches and handing sessions
 * over by source, each against a throwaway home from HomeFixture. Tests place settings.json and
 * integrations.json under .quorvane, then check both the returned host and what is left on disk.
 * Load failures follow a fixed order, settings before integrations. The set_source_enabled tests
 * seed a LoadedHostTest host with sessions from three sources, so they can see what each switch
 * removes and what it keeps.
 */
#include "adapters/host.h"

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json_util.h"
#include "platform.h"
#include "settings.h"
#include "support/host_fixture.h"

namespace {

// Placed content equal to this marker becomes a directory instead of a file, and the later file
// check skips it.
constexpr const char* kFolder = "<folder>";  // a folder stands where the file belongs

// What to put at `.quorvane/<name>`: nothing, a folder, or this text.
void place(const HomeFixture& home, const char* name, const std::optional<std::string>& content) {
  // nullopt leaves the path absent, and the test afterwards checks it was not created.
  if (!content) return;
  if (*content == kFolder)
    home.make_dir(std::string(".quorvane/") + name);
  else
    home.write(name, *content);
}

// Valid JSON nested depth levels, e.g. depth 3 gives "[[[]]]"; at kMaxJsonDepth + 1 only the depth
// limit can refuse it, not the syntax.
std::string deep_array(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The id uses the same source:sid form as the hub's keys, e.g. "codex:a".
json record(const std::string& source, const std::string& sid) {
  return {{"id", source + ":" + sid}, {"source", source}, {"sessionId", sid}, {"roundId", "r1"}};
}

void add_session(AdapterHost& host, const std::string& source, const std::string& sid) {
  host.session_hub.sessions[source + ":" + sid] = record(source, sid);
}

TEST(LoadAdapterHost, FailuresAreReportedInOrderAndNothingIsWritten) {
  json invalid_settings = {{"version", 2}};
  // Taken from normalize_settings itself, so the case follows its wording rather than repeating
  // it.
  const std::string version_message = normalize_settings(invalid_settings).error();
  // A directory where a file belongs is expected to surface as the system's text for EISDIR.
  const std::string folder_message = os_error_text(EISDIR);

  struct Case {
    const char* name;
    std::optional<std::string> settings;
    std::optional<std::string> integrations;
    std::optional<std::string> error;  // nullopt: loads
  };
  const std::vector<Case> cases = {
      {"no files", std::nullopt, std::nullopt, std::nullopt},
      {"empty choices", std::nullopt, "{}", std::nullopt},
      {"all choices", std::nullopt,
       R"({"codeg":false,"codex":true,"mallowen":false,"zephrin-ide":true})", std::nullopt},
      {"settings not json", "{nope", std::nullopt, "配置文件无效"},
      {"settings checked first", "{nope", "[]", "配置文件无效"},
      {"settings too deep", deep_array(kMaxJsonDepth + 1), std::nullopt, "配置文件无效"},
      {"settings invalid", dump_compact(invalid_settings), "[]", version_message},
      {"settings folder", kFolder, std::nullopt, folder_message},
      {"choices number", std::nullopt, R"({"codex":0})", "接入策略无效"},
      {"choices unknown key", std::nullopt, R"({"other":true})", "接入策略无效"},
      {"choices case", std::nullopt, R"({"Codex":true})", "接入策略无效"},
      {"choices array", std::nullopt, "[]", "接入策略无效"},
      {"choices null", std::nullopt, "null", "接入策略无效"},
      {"choices not json", std::nullopt, "{", "接入策略无效"},
      {"choices too deep", std::nullopt, deep_array(kMaxJsonDepth + 1), "接入策略无效"},
      {"choices folder", std::nullopt, kFolder, folder_message},
  };
  // Each case gets a fresh HomeFixture, so no file from one case reaches the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HomeFixture home;
    place(home, "settings.json", c.settings);
    place(home, "integrations.json", c.integrations);

    auto host = load_adapter_host(home.path());
    if (c.error) {
      ASSERT_FALSE(host.has_value());
      EXPECT_EQ(host.error(), *c.error);
    } else {
      ASSERT_TRUE(host.has_value()) << host.error();
      // With no settings file the host holds default_settings, an unready empty hub and a zero
      // hook count.
      EXPECT_TRUE(json_equal(host->settings, default_settings()));
      EXPECT_EQ(host->home, home.path());
      EXPECT_FALSE(host->session_hub.ready);
      EXPECT_TRUE(host->session_hub.sessions.empty());
      EXPECT_EQ(host->codex_hook_count, 0u);
    }
    // A bad file is neither replaced nor repaired, and a missing one is
    // not created.
    for (const auto& [name, content] : {std::pair{"settings.json", c.settings},
                                        std::pair{"integrations.json", c.integrations}}) {
      // Folder cases are skipped, having no text to compare.
      if (!content) {
        EXPECT_FALSE(home.exists(name)) << name;
      } else if (*content != kFolder) {
        EXPECT_EQ(home.read(name), *content) << name;
      }
    }
  }
}

TEST(LoadAdapterHost, SettingsAreNormalisedInMemoryOnly) {
  HomeFixture home;
  json stored = default_settings();
  // An unknown key and a padded path: the loaded host must drop the first and trim the second,
  // while the file keeps its exact text.
  stored["extra"] = "dropped";
  stored["sources"]["codex"]["path"] = "  ~/codex-data  ";
  const std::string text = dump_compact(stored);
  home.write("settings.json", text);

  auto host = load_adapter_host(home.path());
  ASSERT_TRUE(host.has_value()) << host.error();
  EXPECT_FALSE(host->settings.contains("extra"));
  EXPECT_TRUE(json_equal(host->settings["sources"]["codex"]["path"], "~/codex-data"));
  EXPECT_EQ(home.read("settings.json"), text);
}

TEST(IntegrationChoices, MissingOrNonBooleanMeansOn) {
  AdapterHost host;
  host.integration_choices = json::object();
  // An empty choices object leaves every built-in source enabled.
  for (const auto& id : kBuiltinSources) EXPECT_TRUE(is_source_enabled(host, id)) << id;

  host.integration_choices = {{"codeg", false}, {"codex", true}};
  EXPECT_FALSE(is_source_enabled(host, "codeg"));
  EXPECT_TRUE(is_source_enabled(host, "codex"));
  EXPECT_TRUE(is_source_enabled(host, "mallowen"));
}

// Seeds three codex sessions with matching codex_sessions entries, one codeg and one mallowen
// session, one event, a hook count of 4 and a recovery file.
class SetSourceEnabledTest : public LoadedHostTest {
 protected:
  SetSourceEnabledTest() {
    for (const char* sid : {"a", "b", "c"}) {
      add_session(host, "codex", sid);
      host.codex_sessions[sid] = {{"roundId", "r1"}};
    }
    add_session(host, "codeg", "x");
    add_session(host, "mallowen", "m");
    host.session_hub.events.push_back({{"sessionId", "codex:a"}, {"roundId", "r1"}});
    host.codex_hook_count = 4;
    home.write("codex-recovery-v1.json", "{}");
  }

  std::vector<std::string> session_keys() const {
    std::vector<std::string> keys;
    for (const auto& [key, record] : host.session_hub.sessions) keys.push_back(key);
    return keys;
  }
};

TEST_F(SetSourceEnabledTest, CodexOffForgetsCodexSessionsAndRecoveryFile) {
  ASSERT_TRUE(set_source_enabled(host, "codex", false).has_value());
  // Keys come back in map order, so "codeg:x" precedes "mallowen:m".
  EXPECT_EQ(session_keys(), (std::vector<std::string>{"codeg:x", "mallowen:m"}));
  EXPECT_TRUE(host.codex_sessions.empty());
  EXPECT_FALSE(home.exists("codex-recovery-v1.json"));
  // Only the changed choice is written, as compact JSON.
  EXPECT_EQ(home.read("integrations.json"), R"({"codex":false})");
  EXPECT_TRUE(json_equal(host.integration_choices, {{"codex", false}}));
  // The log and the counter are not the sessions'.
  EXPECT_EQ(host.session_hub.events.size(), 1u);
  EXPECT_EQ(host.codex_hook_count, 4u);
}

TEST_F(SetSourceEnabledTest, OtherChoicesOnlyChangeTheDocument) {
  ASSERT_TRUE(set_source_enabled(host, "mallowen", false).has_value());
  ASSERT_TRUE(set_source_enabled(host, "codex", true).has_value());
  ASSERT_TRUE(set_source_enabled(host, "mallowen", true).has_value());
  EXPECT_EQ(home.read("integrations.json"), R"({"codex":true,"mallowen":true})");
  // Five is the three codex sessions plus codeg and mallowen: none of these switches removes a
  // session.
  EXPECT_EQ(session_keys().size(), 5u);
  EXPECT_EQ(host.codex_sessions.size(), 3u);
  EXPECT_TRUE(home.exists("codex-recovery-v1.json"));
}

TEST_F(SetSourceEnabledTest, FailedWriteChangesNothing) {
  // A directory at the choices path makes the write fail; nothing in memory or on disk may change,
  // so the write has to succeed before any state is touched.
  home.make_dir(".quorvane/integrations.json");
  auto result = set_source_enabled(host, "codex", false);
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
  EXPECT_TRUE(json_equal(host.integration_choices, json::object()));
  EXPECT_EQ(session_keys().size(), 5u);
  EXPECT_EQ(host.codex_sessions.size(), 3u);
  EXPECT_TRUE(home.exists("codex-recovery-v1.json"));
}

TEST(TakeSourceSessions, TakesOnlyTextSourceMatchesInKeyOrder) {
  SessionHub hub = create_session_hub(1);
  hub.sessions["codex:b"] = record("codex", "b");
  hub.sessions["codex:a"] = record("codex", "a");
  hub.sessions["codeg:c"] = record("codeg", "c");
  // Its source is an array, not text, so it is not matched even though it holds "codex".
  hub.sessions["odd"] = {{"source", json::array({"codex"})}};
  hub.events.push_back({{"sessionId", "codex:a"}});

  // A source without sessions yields an empty result.
  EXPECT_TRUE(take_source_sessions(hub, "mallowen").empty());
  std::vector<json> taken = take_codex_sessions(hub);
  ASSERT_EQ(taken.size(), 2u);
  // Results follow key order, "codex:a" before "codex:b", though b was inserted first.
  EXPECT_TRUE(json_equal(taken[0], record("codex", "a")));
  EXPECT_TRUE(json_equal(taken[1], record("codex", "b")));
  EXPECT_EQ(hub.sessions.size(), 2u);
  EXPECT_TRUE(hub.sessions.contains("odd"));
  // Taking sessions leaves the event log alone.
  EXPECT_EQ(hub.events.size(), 1u);
}

TEST(HostSourceRoots, UsesTheHostsHomeAndSettings) {
  AdapterHost host;
  host.home = "/home/someone";
  host.settings = default_settings();
  host.settings["sources"]["codex"]["path"] = "~/elsewhere";
  // "~" expands against host.home, here giving /home/someone/elsewhere.
  EXPECT_EQ(host_source_roots(host, "codex"),
            std::vector<fs::path>{fs::path("/home/someone/elsewhere")});
  // A source whose path is left alone resolves under the same home, here to .mallowen-ai.
  EXPECT_EQ(host_source_roots(host, "mallowen").front(), fs::path("/home/someone/.mallowen-ai"));
}

}  // namespace
