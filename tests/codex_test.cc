/*
 * These tests cover the Codex hook adapter: the command fingerprint, small JSON helpers, the
 * detection of background prompts, and how handle_codex_hook changes hub records and per-session
 * tracking state. Each fixture test builds an in-memory host in a temporary home with the codex
 * integration choice off, so no recovery file is written. Tests feed hook payloads in order with
 * the fixed clock kNow, then inspect the hub record (roundId, status, title, steps, pending,
 * permissionChecks) and the tracking state (calls, permissions, ended, roundId). Order matters
 * because a round opens only with a strictly newer time and ends for good. host_state snapshots
 * are used to prove that a refused payload changed nothing.
 */
#include "adapters/codex.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/home_fixture.h"
#include "support/host_fixture.h"
#include "support/json_is.h"
#include "support/payloads.h"

#include "adapters/hook_payload.h"
#include "adapters/host.h"
#include "hub.h"
#include "json_util.h"
#include "lib.h"
#include "platform.h"
#include "settings.h"
#include "siphash.h"

namespace {

constexpr uint64_t kNow = 1'700'000'000'000;
// Here kT equals kNow, unlike in the restore tests. A payload at kT + n is stamped n ms after the
// clock the adapter is given.
constexpr int64_t kT = 1'700'000'000'000;  // payload times are kT + n

// Everything a refused hook must leave as it was.
json host_state(const AdapterHost& host) {
  // This snapshot also includes the hub's source statuses, so a refused hook may not touch the
  // status text either.
  return obj({{"sessions", json(host.session_hub.sessions)},
              {"codex", json(host.codex_sessions)},
              {"events", json(host.session_hub.events)},
              {"sources", json(host.session_hub.sources)},
              {"count", host.codex_hook_count}});
}

class CodexHookTest : public ::testing::Test {
 protected:
  CodexHookTest() : host(in_memory_host(home.path(), kNow - 60'000)) {
    // The recovery file refuses while the choice is off, so these tests
    // stay in memory.
    host->integration_choices = obj({{"codex", false}});
  }

  bool hook(const json& p) { return handle_codex_hook(*host, p, kNow); }
  // session() and state() use at(), which throws when the key is missing and so fails the test.
  // has_session is the check to use where the session may be absent.
  const json& session(const std::string& sid = "s1") {
    return host->session_hub.sessions.at("codex:" + sid);
  }
  const json& state(const std::string& sid = "s1") { return host->codex_sessions.at(sid); }
  bool has_session(const std::string& sid = "s1") {
    return host->session_hub.sessions.contains("codex:" + sid);
  }

  HomeFixture home;
  std::unique_ptr<AdapterHost> host;
};

// ---------------------------------------------------------------------------
// Command fingerprint

TEST(CodexFingerprint, SipHash13MatchesReferenceVectors) {
  // Reference values from an independent implementation of SipHash-1-3,
  // itself checked against the published SipHash-2-4 vector and against
  // CPython's built-in siphash13 with a zero key (PYTHONHASHSEED=0).
  std::string msg;
  // The message is the 15 bytes 0 through 14: one full 8-byte block and a 7-byte tail. The key is
  // passed as two 64-bit halves.
  for (int i = 0; i < 15; ++i) msg += static_cast<char>(i);
  EXPECT_EQ(siphash13(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, msg),
            0xd320d86d2a519956ULL);
}

// The table shows that only the "command" member is hashed. It is written compactly with sorted
// keys and unescaped UTF-8 and followed by one 0xFF byte, and the result is a decimal string. For
// example, 12 becomes "12" plus 0xFF, three bytes. A null or missing command, another key, or a
// non-object input yields null.
TEST(CodexFingerprint, HashesCompactCommandWithTrailingFF) {
  struct Case {
    const char* input;  // tool input as JSON text
    json expected;
  };
  const std::vector<Case> cases = {
      // `"ls"` + 0xFF: five bytes, one partial block.
      {R"({"command":"ls"})", "10754076669747769287"},
      // 16 + 1 bytes: two full blocks and a tail.
      {R"({"command":["git", "status"]})", "7881283054031868464"},
      // Non-ASCII written as UTF-8, not escaped.
      {"{\"command\":\"\xC3\xA9" "cho \xE4\xBD\xA0\xE5\xA5\xBD\"}", "11492667983113691290"},
      // Members in key order whatever the input order; 24 bytes, full blocks only.
      {R"({"command":{"b":[true, null],"a":1}})", "15212411126685307233"},
      {R"({"command":12})", "5946514958886082122"},
      {R"({"command":"abcdefg"})", "2456654516368700934"},
      {R"({"command":null})", nullptr},
      {R"({"cmd":"ls"})", nullptr},
      {R"("ls")", nullptr},
      {"null", nullptr},
  };
  // Comparing with json_equal lets a string result fail against a null expectation. The message
  // prints the actual fingerprint.
  for (const Case& c : cases) {
    json input = *parse_json(c.input);
    EXPECT_TRUE(json_equal(command_fingerprint(input), c.expected))
        << c.input << " -> " << dump_compact(command_fingerprint(input));
  }
}

// ---------------------------------------------------------------------------
// Small operations

TEST(CodexHelpers, FirstStringFieldAndUpdatedAt) {
  // first_string_field returns the first of the two named fields that holds a string, skipping
  // non-strings such as 7. It returns "" when neither field is a string or the input is not an
  // object.
  json p = *parse_json(R"({"a":7,"b":"bee","c":"","d":"dee"})");
  EXPECT_EQ(first_string_field(p, "a", "b"), "bee");
  EXPECT_EQ(first_string_field(p, "c", "d"), "");  // an empty text still wins
  EXPECT_EQ(first_string_field(p, "x", "y"), "");
  EXPECT_EQ(first_string_field(json("text"), "a", "b"), "");

  // session_updated_at accepts only integers that fit int64, negatives and INT64_MAX included.
  // 2^63, 5.0, "5" and a missing field all yield no value.
  EXPECT_EQ(session_updated_at(*parse_json(R"({"updatedAt":-5})")), -5);
  EXPECT_EQ(session_updated_at(*parse_json(R"({"updatedAt":9223372036854775807})")),
            INT64_MAX);
  EXPECT_FALSE(session_updated_at(*parse_json(R"({"updatedAt":9223372036854775808})")));
  EXPECT_FALSE(session_updated_at(*parse_json(R"({"updatedAt":5.0})")));
  EXPECT_FALSE(session_updated_at(*parse_json(R"({"updatedAt":"5"})")));
  EXPECT_FALSE(session_updated_at(json::object()));
}

// With no call resolved, or no calls at all, there is no result, whether the calls are an object
// or an array.
TEST(CodexHelpers, OldestResolvedCall) {
  EXPECT_FALSE(oldest_resolved_call(json::object()));
  EXPECT_FALSE(oldest_resolved_call(json::array()));
  EXPECT_FALSE(oldest_resolved_call(*parse_json(R"({"a":{"resolved":false,"ts":1}})")));
  // `resolved` must be the boolean true; equal times keep the first key; a
  // time that is no integer counts as 0.
  json calls = *parse_json(R"({
    "a":{"resolved":"true","ts":1},
    "b":{"resolved":true,"ts":5},
    "c":{"resolved":true,"ts":3},
    "d":{"resolved":true,"ts":3}})");
  // c and d tie at ts 3, and c, the first key, wins. Adding e at 2.5 (counted as 0) takes over,
  // and f at -1 is lower still.
  EXPECT_EQ(oldest_resolved_call(calls), "c");
  calls["e"] = *parse_json(R"({"resolved":true,"ts":2.5})");
  EXPECT_EQ(oldest_resolved_call(calls), "e");
  calls["f"] = *parse_json(R"({"resolved":true,"ts":-1})");
  EXPECT_EQ(oldest_resolved_call(calls), "f");
}

// With an id, the call is looked up by key alone, and a missing key such as "zz" gives nothing
// without falling back. Without an id, a call must match the tool and the fingerprint. Open calls
// beat resolved ones, then the newest ts wins. For example, b, c and d are open with "123", c and
// d share ts 4, and d is returned.
TEST(CodexHelpers, FindPermissionCall) {
  json fp = "123";
  json calls = *parse_json(R"({
    "a":{"tool":"Bash","command":"123","resolved":true,"ts":9},
    "b":{"tool":"Bash","command":"123","resolved":false,"ts":1},
    "c":{"tool":"Bash","command":"123","resolved":false,"ts":4},
    "d":{"tool":"Bash","command":"123","resolved":false,"ts":4},
    "e":{"tool":"Bash","resolved":false,"ts":50},
    "f":{"tool":"Edit","command":"123","resolved":false,"ts":60}})");
  struct Case {
    std::string id, tool;
    json fingerprint;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", "Bash", fp, "d"},          // open before resolved, newest, later key on a tie
      {"", "Bash", nullptr, "e"},     // a null fingerprint matches an absent command
      {"", "Bash", json(123), std::nullopt},  // 123 is not "123"
      {"", "Edit", fp, "f"},
      {"a", "Other", nullptr, "a"},   // by id, whatever tool and command
      {"zz", "Bash", fp, std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = find_permission_call(calls, c.id, c.tool, c.fingerprint);
    // The assertion stops a case whose presence is wrong before found is dereferenced.
    ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.id << "/" << c.tool;
    if (found) {
      EXPECT_EQ(found->key, *c.expected);
    }
  }
  // A resolved call is still returned when it is the only one that matches.
  json only_resolved = *parse_json(R"({"a":{"tool":"Bash","resolved":true,"ts":9}})");
  auto found = find_permission_call(only_resolved, "", "Bash", nullptr);
  ASSERT_TRUE(found);
  EXPECT_TRUE(json_equal(found->call["resolved"], true));
}

// ---------------------------------------------------------------------------
// Background prompts

TEST(CodexInternalPrompt, WhiteSpaceRunsCollapse) {
  // This is the title-generation prompt as the adapter knows it, used below in matching and
  // near-miss forms.
  const std::string title =
      "Your task is to generate a very short title for a conversation based on the "
      "user's first message. The title must be 3\xE2\x80\x93" "7 words, sentence case, "
      "with no quotation marks and no markdown formatting.";
  struct Case {
    std::string text;
    bool internal;
  };
  // The table shows that known background texts are matched byte for byte after runs of white
  // space, including multi-byte Unicode spaces, vertical tab and form feed, collapse to one space
  // and the ends are trimmed. A text must begin the prompt but may continue past it ("and more",
  // "More."). So both "Agent:\n\nPhase 2" and "Agent: Phase 2" match. A truncated text, a missing
  // space in "#Overview", leading words, the empty string and invalid UTF-8 do not match.
  const std::vector<Case> cases = {
      {"# Overview Generate 0 to 3 hyperpersonalized suggestions for what this user can "
       "do with Codex",
       true},
      {"# Overview\tGenerate 0 to 3\nhyperpersonalized suggestions for what this user can "
       "do with Codex and more",
       true},
      {"\r\n  # Overview\xE3\x80\x80Generate 0\xC2\xA0to 3 hyperpersonalized \xE2\x80\xA8"
       "suggestions \x0B\x0C for what this user can do with Codex",
       true},
      {"You are an expert at upholding safety and compliance standards for Codex "
       "ambient\xE2\x80\x83\xE2\x80\x89suggestions.",
       true},
      {"## Memory Writing Agent:\n\nPhase 2 (Consolidation)\n\nYou are a Memory Writing "
       "Agent.\nMore.",
       true},
      {title, true},
      // Not white space: zero-width space, Mongolian vowel separator.
      {"# Overview\xE2\x80\x8BGenerate 0 to 3 hyperpersonalized suggestions for what "
       "this user can do with Codex",
       false},
      {"# Overview\xE1\xA0\x8EGenerate 0 to 3 hyperpersonalized suggestions for what "
       "this user can do with Codex",
       false},
      // Byte for byte: a typographic apostrophe or a hyphen does not match.
      {"Your task is to generate a very short title for a conversation based on the "
       "user\xE2\x80\x99s first message. The title must be 3\xE2\x80\x93" "7 words, "
       "sentence case, with no quotation marks and no markdown formatting.",
       false},
      {"Your task is to generate a very short title for a conversation based on the "
       "user's first message. The title must be 3-7 words, sentence case, with no "
       "quotation marks and no markdown formatting.",
       false},
      {"# Overview Generate 0 to 3 hyperpersonalized suggestions", false},
      {"#Overview Generate 0 to 3 hyperpersonalized suggestions for what this user can "
       "do with Codex",
       false},
      {"Please: # Overview Generate 0 to 3 hyperpersonalized suggestions for what this "
       "user can do with Codex",
       false},
      {"", false},
      {"\xFF\xFE", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_internal_codex_prompt(c.text), c.internal) << c.text;
}

// The two parts lack a space between "and" and "compliance", so they must be joined with white
// space to match the safety text. The match removes the hub record and replaces the tracking state
// with the marker.
TEST_F(CodexHookTest, BackgroundPromptHidesTheSessionForGood) {
  ASSERT_TRUE(hook(hook_payload("SessionStart", obj({{"timestamp", kT}}))));
  ASSERT_TRUE(has_session());
  // The prompt may come as an array of parts.
  json parts = json::array({obj({{"text", "You are an expert at upholding safety and"}}),
                            obj({{"text", "compliance standards for Codex ambient suggestions."}})});
  EXPECT_FALSE(hook(hook_payload("UserPromptSubmit",
                            obj({{"prompt", parts}, {"timestamp", kT + 5}}))));
  EXPECT_FALSE(has_session());
  EXPECT_TRUE(json_equal(state(), obj({{"internal", true}})));

  // Every later hook of it is refused and keeps it hidden.
  EXPECT_FALSE(hook(hook_payload("UserPromptSubmit",
                            obj({{"prompt", "hello"}, {"timestamp", kT + 9}}))));
  EXPECT_FALSE(hook(hook_payload("PreToolUse", obj({{"tool_use_id", "c1"},
                                               {"tool_name", "Bash"},
                                               {"timestamp", kT + 10}}))));
  EXPECT_FALSE(has_session());
  EXPECT_TRUE(json_equal(state(), obj({{"internal", true}})));
  // Only the first SessionStart counted, so refused hooks leave the counter alone.
  EXPECT_EQ(host->codex_hook_count, 1u);
}

// ---------------------------------------------------------------------------
// Rounds

TEST_F(CodexHookTest, RoundsOpenOnlyWithNewerStartsAndEndForGood) {
  // A SessionStart without a turn id names its round "turn:" plus its timestamp. The cwd goes into
  // both the record and the tracking state.
  ASSERT_TRUE(hook(hook_payload("SessionStart", obj({{"timestamp", kT}, {"cwd", "/w"}}))));
  EXPECT_EQ(session()["roundId"], "turn:" + std::to_string(kT));
  EXPECT_EQ(session()["status"], "running");
  EXPECT_EQ(session()["cwd"], "/w");
  EXPECT_TRUE(json_equal(state(), obj({{"calls", json::object()},
                                       {"cwd", "/w"},
                                       {"ended", false},
                                       {"permissions", json::array()},
                                       {"roundId", "turn:" + std::to_string(kT)}})));

  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", obj({{"turn_id", "t1"},
                                                    {"prompt", "  fix the build \n"},
                                                    {"timestamp", kT + 10}}))));
  EXPECT_EQ(session()["roundId"], "t1");
  // The title is the prompt verbatim, with its spaces and newline kept.
  EXPECT_EQ(session()["title"], "  fix the build \n");
  EXPECT_EQ(state()["cwd"], "/w");  // kept across rounds
  ASSERT_TRUE(hook(hook_payload("PreToolUse", obj({{"turn_id", "t1"},
                                              {"tool_use_id", "c1"},
                                              {"tool_name", "Bash"},
                                              {"timestamp", kT + 11}}))));
  ASSERT_TRUE(hook(hook_payload("PermissionRequest", obj({{"turn_id", "t1"},
                                                     {"tool_use_id", "c1"},
                                                     {"tool_name", "Bash"},
                                                     {"timestamp", kT + 12}}))));
  ASSERT_EQ(state()["calls"].size(), 1u);
  ASSERT_EQ(state()["permissions"].size(), 1u);

  // A new turn at the hub's `updatedAt` is not newer: refused.
  EXPECT_EQ(session_updated_at(session()), kT + 12);
  EXPECT_FALSE(hook(hook_payload("UserPromptSubmit", obj({{"turn_id", "t2"},
                                                     {"prompt", "next"},
                                                     {"timestamp", kT + 12}}))));
  EXPECT_EQ(state()["roundId"], "t1");
  // One millisecond later it opens the round and clears the round state.
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", obj({{"turnId", "t2"},
                                                    {"prompt", "next"},
                                                    {"timestamp", kT + 13}}))));
  EXPECT_EQ(session()["roundId"], "t2");
  EXPECT_TRUE(state()["calls"].empty());
  EXPECT_TRUE(state()["permissions"].empty());

  ASSERT_TRUE(hook(hook_payload("PreToolUse", obj({{"tool_use_id", "c2"},
                                              {"tool_name", "Read"},
                                              {"timestamp", kT + 14}}))));
  ASSERT_TRUE(hook(hook_payload("PermissionRequest", obj({{"tool_use_id", "c2"},
                                                     {"tool_name", "Read"},
                                                     {"timestamp", kT + 15}}))));
  // A Stop ends the round. It clears permissions but keeps calls, and it logs the only event so
  // far, of kind "done".
  ASSERT_TRUE(hook(hook_payload("Stop", obj({{"turn_id", "t2"}, {"timestamp", kT + 16}}))));
  EXPECT_EQ(session()["status"], "done");
  EXPECT_TRUE(json_equal(state()["ended"], true));
  EXPECT_TRUE(state()["permissions"].empty());
  EXPECT_EQ(state()["calls"].size(), 1u);  // open calls stay
  ASSERT_EQ(host->session_hub.events.size(), 1u);
  EXPECT_EQ(host->session_hub.events.back()["kind"], "done");

  // Without a turn id a prompt always forms a new round name.
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", obj({{"prompt", "again"},
                                                    {"timestamp", kT + 20}}))));
  EXPECT_EQ(session()["roundId"], "turn:" + std::to_string(kT + 20));
  EXPECT_EQ(session()["status"], "running");
  EXPECT_TRUE(json_equal(state()["ended"], false));
  EXPECT_TRUE(state()["calls"].empty());

  // An Interrupt without a turn id applies to the current round and marks it aborted.
  ASSERT_TRUE(hook(hook_payload("Interrupt", obj({{"timestamp", kT + 21}}))));
  EXPECT_EQ(session()["status"], "aborted");
  // Ten accepted hooks are counted. The prompt refused at kT+12 is not.
  EXPECT_EQ(host->codex_hook_count, 10u);
}

// endedAt is the round's last event time, kT+20, not the Stop's own stamp of kT+10.
TEST_F(CodexHookTest, AnEndStampedBeforeTheRoundsLastEventStillEndsIt) {
  // Two hook processes race, or the tool's clock runs a little behind: the
  // Stop carries an older time than the tool call before it.
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit",
                                obj({{"turn_id", "t1"}, {"prompt", "go"}, {"timestamp", kT}}))));
  ASSERT_TRUE(hook(hook_payload("PreToolUse", obj({{"turn_id", "t1"},
                                              {"tool_use_id", "c1"},
                                              {"tool_name", "Bash"},
                                              {"timestamp", kT + 20}}))));
  ASSERT_TRUE(hook(hook_payload("Stop", obj({{"turn_id", "t1"}, {"timestamp", kT + 10}}))));
  EXPECT_EQ(session()["status"], "done");
  EXPECT_TRUE(json_is(session()["endedAt"], kT + 20));
  EXPECT_TRUE(json_equal(state()["ended"], true));
  // The round has ended for good.
  EXPECT_FALSE(hook(hook_payload("Stop", obj({{"turn_id", "t1"}, {"timestamp", kT + 30}}))));
}

TEST_F(CodexHookTest, AnEndTheHubRefusesLeavesTheRoundOpen) {
  // A new round stamped further ahead of the clock than the hub believes is
  // taken there as now, older than the round before: the hub stays in t1
  // while the adapter follows t2, and refuses t2's end.
  const int64_t clock = static_cast<int64_t>(now_ms());
  // The real clock is used here, with prompts two and fifteen minutes ahead of it.
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", obj({{"turn_id", "t1"},
                                                    {"prompt", "one"},
                                                    {"timestamp", clock + 120'000}}))));
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", obj({{"turn_id", "t2"},
                                                    {"prompt", "two"},
                                                    {"timestamp", clock + 900'000}}))));
  ASSERT_EQ(session()["roundId"], "t1");
  ASSERT_EQ(state()["roundId"], "t2");

  const json before = host_state(*host);
  // The refused Stop leaves the whole snapshot unchanged, including the adapter's own state, which
  // still follows t2 and is not ended.
  EXPECT_FALSE(hook(hook_payload("Stop", obj({{"turn_id", "t2"}, {"timestamp", clock}}))));
  EXPECT_TRUE(json_equal(host_state(*host), before));
  EXPECT_TRUE(json_equal(state()["ended"], false));
}

// Without a turn id, a prompt at the same time as the round's name keeps that round. The call c1
// and its step survive, and only the title follows the new prompt.
TEST_F(CodexHookTest, SameTimeWithoutTurnIdContinuesTheRound) {
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", obj({{"prompt", "one"}, {"timestamp", kT}}))));
  ASSERT_TRUE(hook(hook_payload("PreToolUse", obj({{"tool_use_id", "c1"},
                                              {"tool_name", "Bash"},
                                              {"timestamp", kT}}))));
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", obj({{"prompt", "two"}, {"timestamp", kT}}))));
  EXPECT_EQ(state()["roundId"], "turn:" + std::to_string(kT));
  EXPECT_EQ(state()["calls"].size(), 1u);  // no reset
  EXPECT_EQ(session()["title"], "two");
  EXPECT_EQ(session()["steps"].size(), 1u);
}

TEST_F(CodexHookTest, TimestampsOutsideOneToMaxUseTheClock) {
  // A timestamp must be an integer from 1 to INT64_MAX. 0, negatives, 1.5, a string, "1e3" (parsed
  // as a float) and 2^63 all fall back to kNow, which names the round.
  const std::vector<const char*> stamps = {"0", "-5", "1.5", "\"12\"", "1e3",
                                           "9223372036854775808"};
  for (const char* stamp : stamps) {
    host->codex_sessions.clear();
    host->session_hub.sessions.clear();
    json p = hook_payload("SessionStart");
    p["timestamp"] = *parse_json(stamp);
    ASSERT_TRUE(hook(p)) << stamp;
    EXPECT_EQ(session()["roundId"], "turn:" + std::to_string(kNow)) << stamp;
  }
  host->codex_sessions.clear();
  host->session_hub.sessions.clear();
  // The lower bound 1 itself is accepted.
  ASSERT_TRUE(hook(hook_payload("SessionStart", obj({{"timestamp", 1}}))));
  EXPECT_EQ(session()["roundId"], "turn:1");
}

TEST_F(CodexHookTest, GateAndIdentity) {
  const std::string long_id(kMaxCodexIdBytes + 1, 'x');
  // The maximum length kMaxCodexIdBytes is accepted for both session and turn ids, and one byte
  // more is refused.
  const std::string max_id(kMaxCodexIdBytes, 'y');
  // An unknown session ending, unusable ids and names: refused, nothing made.
  const std::vector<json> refused = {
      hook_payload("Stop"),
      hook_payload("SessionEnd"),
      hook_payload("Interrupt"),
      hook_payload("Notification"),
      hook_payload("sessionstart"),
      *parse_json(R"({"session_id":"s1"})"),
      *parse_json(R"({"hook_event_name":"SessionStart"})"),
      *parse_json(R"({"session_id":7,"hook_event_name":"SessionStart"})"),
      *parse_json(R"({"session_id":"","sessionId":"s1","hook_event_name":"SessionStart"})"),
      *parse_json(R"({"session_id":"s1","hook_event_name":"","hookEventName":"SessionStart"})"),
      hook_payload("SessionStart", json::object(), long_id.c_str()),
      hook_payload("SessionStart", obj({{"turn_id", long_id}})),
      json("SessionStart"),
      json(nullptr),
  };
  // One snapshot before the loop is enough, because no payload in the list may change anything.
  const json before = host_state(*host);
  for (const json& p : refused) {
    EXPECT_FALSE(hook(p)) << dump_compact(p);
    EXPECT_TRUE(json_equal(host_state(*host), before)) << dump_compact(p);
  }

  // The other spelling counts when the first one is no text.
  EXPECT_TRUE(hook(*parse_json(
      R"({"session_id":7,"sessionId":"s1","hook_event_name":1,"hookEventName":"SessionStart"})")));
  EXPECT_TRUE(hook(hook_payload("SessionStart", json::object(), max_id.c_str())));
  EXPECT_TRUE(has_session(max_id));
  // A 200-byte turn id is fine.
  EXPECT_TRUE(hook(hook_payload("SessionStart", obj({{"turn_id", max_id}}), "s2")));
  EXPECT_EQ(session("s2")["roundId"], max_id);

  // Turning the codex source off in settings refuses even a valid SessionStart, and the snapshot
  // stays equal.
  host->settings["sources"]["codex"]["enabled"] = false;
  const json disabled = host_state(*host);
  EXPECT_FALSE(hook(hook_payload("SessionStart", json::object(), "s3")));
  EXPECT_TRUE(json_equal(host_state(*host), disabled));
}

// A refused payload leaves the hub, the tracking states, the log, the
// statuses and the counter exactly as they were, in an open and in an ended
// round.
TEST_F(CodexHookTest, RefusedPayloadsChangeNothing) {
  // The setup is an open round t1 with call c1 (command ls) and one pending permission, updated at
  // kT+12.
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", obj({{"turn_id", "t1"},
                                                    {"prompt", "go"},
                                                    {"timestamp", kT + 10}}))));
  ASSERT_TRUE(hook(hook_payload("PreToolUse", obj({{"tool_use_id", "c1"},
                                              {"tool_name", "Bash"},
                                              {"tool_input", obj({{"command", "ls"}})},
                                              {"timestamp", kT + 11}}))));
  ASSERT_TRUE(hook(hook_payload("PermissionRequest", obj({{"tool_use_id", "c1"},
                                                     {"tool_name", "Bash"},
                                                     {"timestamp", kT + 12}}))));
  // These are refused while t1 is open: tool events naming turn t0, a Stop of t9, a new turn at or
  // before kT+12, a SessionStart at kT+12, and a prompt without a turn id at kT+5.
  const std::vector<json> open_round = {
      hook_payload("PreToolUse", obj({{"turn_id", "t0"}, {"tool_use_id", "c2"}, {"tool_name", "X"}})),
      hook_payload("PostToolUse", obj({{"turn_id", "t0"}, {"tool_use_id", "c1"}})),
      hook_payload("Stop", obj({{"turn_id", "t9"}})),
      hook_payload("UserPromptSubmit", obj({{"turn_id", "t2"}, {"prompt", "x"}, {"timestamp", kT + 12}})),
      hook_payload("UserPromptSubmit", obj({{"turn_id", "t2"}, {"prompt", "x"}, {"timestamp", kT + 1}})),
      hook_payload("SessionStart", obj({{"timestamp", kT + 12}})),
      hook_payload("UserPromptSubmit", obj({{"prompt", "x"}, {"timestamp", kT + 5}})),
  };
  for (const json& p : open_round) {
    const json before = host_state(*host);
    EXPECT_FALSE(hook(p)) << dump_compact(p);
    EXPECT_TRUE(json_equal(host_state(*host), before)) << dump_compact(p);
  }

  ASSERT_TRUE(hook(hook_payload("Stop", obj({{"turn_id", "t1"}, {"timestamp", kT + 20}}))));
  // After the Stop, every event of the ended round is refused: c1's result, a newer prompt reusing
  // t1, a SessionStart naming t1, a Stop without a turn id, an Interrupt and a permission request.
  const std::vector<json> ended_round = {
      hook_payload("PostToolUse", obj({{"tool_use_id", "c1"}, {"tool_name", "Bash"}})),
      hook_payload("PostToolUse", obj({{"turn_id", "t1"}, {"tool_use_id", "c1"}})),
      hook_payload("UserPromptSubmit", obj({{"turn_id", "t1"}, {"prompt", "x"}, {"timestamp", kT + 30}})),
      hook_payload("SessionStart", obj({{"turn_id", "t1"}, {"timestamp", kT + 30}})),
      hook_payload("Stop", obj({{"timestamp", kT + 30}})),
      hook_payload("Interrupt", obj({{"turn_id", "t1"}})),
      hook_payload("PermissionRequest", obj({{"tool_name", "Bash"}})),
  };
  for (const json& p : ended_round) {
    const json before = host_state(*host);
    EXPECT_FALSE(hook(p)) << dump_compact(p);
    EXPECT_TRUE(json_equal(host_state(*host), before)) << dump_compact(p);
  }
}

// ---------------------------------------------------------------------------
// Steps, waits and permission checks

TEST_F(CodexHookTest, StepsAndQuestionWaits) {
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", obj({{"turn_id", "t1"},
                                                    {"prompt", "go"},
                                                    {"timestamp", kT}}))));
  ASSERT_TRUE(hook(hook_payload("PreToolUse", obj({{"tool_use_id", "c1"},
                                              {"tool_name", "Bash"},
                                              {"tool_input", obj({{"command", "ls"}})},
                                              {"timestamp", kT + 1}}))));
  // The call records the tool, the time and the fingerprint of {"command":"ls"}, the same value as
  // in the fingerprint table. It starts unresolved and not async.
  EXPECT_TRUE(json_equal(state()["calls"]["c1"],
                         obj({{"async", false},
                              {"command", "10754076669747769287"},
                              {"resolved", false},
                              {"tool", "Bash"},
                              {"ts", kT + 1}})));
  ASSERT_EQ(session()["steps"].size(), 1u);
  EXPECT_EQ(session()["steps"][0]["id"], "c1");
  EXPECT_EQ(session()["steps"][0]["label"], "Bash");

  // An AskUserQuestion given under the toolInput spelling becomes a pending wait. The wait carries
  // the first question as text and the options as objects with a label, and it is not optional.
  // The session status becomes wait, and the call's command is null because the input has no
  // command member.
  json questions = obj({{"questions", json::array({obj({{"question", "Pick one?"},
                                                        {"options", json::array({"a", "b"})}})})}});
  ASSERT_TRUE(hook(hook_payload("PreToolUse", obj({{"tool_use_id", "q1"},
                                              {"tool_name", "AskUserQuestion"},
                                              {"toolInput", questions},
                                              {"timestamp", kT + 2}}))));
  ASSERT_EQ(session()["pending"].size(), 1u);
  EXPECT_EQ(session()["pending"][0]["id"], "q1");
  EXPECT_EQ(session()["pending"][0]["text"], "Pick one?");
  EXPECT_EQ(session()["pending"][0]["questions"][0]["options"][1]["label"], "b");
  EXPECT_FALSE(session()["pending"][0].contains("optional"));
  EXPECT_EQ(session()["status"], "wait");
  EXPECT_TRUE(state()["calls"]["q1"]["command"].is_null());

  // The answer comes back as a question reply prompt of the same turn: it
  // resolves the ids it names and sets no title.
  ASSERT_TRUE(hook(hook_payload(
      "UserPromptSubmit",
      obj({{"turn_id", "t1"},
           {"prompt", "\n <send_user_message_question_reply>[{\"questionItemId\":"
                      "\"[\\\"x\\\",\\\"q1\\\"]\"},{\"other\":1}]"},
           {"timestamp", kT + 3}}))));
  EXPECT_TRUE(session()["pending"].empty());
  EXPECT_EQ(session()["title"], "go");

  ASSERT_TRUE(hook(hook_payload("PostToolUse", obj({{"tool_use_id", "c1"},
                                               {"tool_name", "Bash"},
                                               {"tool_input", obj({{"command", "ls"}})},
                                               {"timestamp", kT + 4}}))));
  EXPECT_TRUE(json_equal(state()["calls"]["c1"]["resolved"], true));
  // A repeated PreToolUse of a finished call is handled but changes nothing.
  const json calls = state()["calls"];
  const json steps = session()["steps"];
  // A repeated PreToolUse for the resolved c1 keeps c1's old tool and time and adds no step.
  ASSERT_TRUE(hook(hook_payload("PreToolUse", obj({{"tool_use_id", "c1"},
                                              {"tool_name", "Other"},
                                              {"timestamp", kT + 5}}))));
  EXPECT_TRUE(json_equal(state()["calls"], calls));
  EXPECT_TRUE(json_equal(session()["steps"], steps));
  // A PreToolUse without a tool-use id adds nothing either.
  ASSERT_TRUE(hook(hook_payload("PreToolUse", obj({{"tool_name", "Bash"}, {"timestamp", kT + 6}}))));
  EXPECT_TRUE(json_equal(state()["calls"], calls));

  // Other prompts beginning with `<` neither resolve nor set a title.
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", obj({{"turn_id", "t1"},
                                                    {"prompt", "<environment_context/>"},
                                                    {"timestamp", kT + 7}}))));
  EXPECT_EQ(session()["title"], "go");
}

TEST_F(CodexHookTest, AsyncQuestionWaitIsReleasedByTheNextPrompt) {
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", obj({{"turn_id", "t1"},
                                                    {"prompt", "go"},
                                                    {"timestamp", kT}}))));
  // The tool's name ends in the async suffix and names a question tool, so it opens an optional
  // wait with a fixed text.
  const std::string tool = "mcp__codex_apps__request_user_input_async";
  ASSERT_TRUE(hook(hook_payload("PreToolUse", obj({{"tool_use_id", "q1"},
                                              {"tool_name", tool},
                                              {"timestamp", kT + 1}}))));
  ASSERT_EQ(session()["pending"].size(), 1u);
  EXPECT_TRUE(json_equal(session()["pending"][0]["optional"], true));
  EXPECT_EQ(session()["pending"][0]["text"], "等待用户输入");
  EXPECT_TRUE(json_equal(state()["calls"]["q1"]["async"], true));

  // Its result keeps the wait open; the record remembers it is async even
  // when the PostToolUse names another tool.
  ASSERT_TRUE(hook(hook_payload("PostToolUse", obj({{"tool_use_id", "q1"},
                                               {"tool_name", "other"},
                                               {"timestamp", kT + 2}}))));
  // The result resolves the call and takes the new tool name and time, but the async flag stays
  // true and the wait stays open.
  EXPECT_TRUE(json_equal(state()["calls"]["q1"],
                         obj({{"async", true},
                              {"command", nullptr},
                              {"resolved", true},
                              {"tool", "other"},
                              {"ts", kT + 2}})));
  EXPECT_EQ(session()["pending"].size(), 1u);

  // A blank prompt, and one starting with `<`, do not release it.
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", obj({{"turn_id", "t1"},
                                                    {"prompt", " \t\xE3\x80\x80"},
                                                    {"timestamp", kT + 3}}))));
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", obj({{"turn_id", "t1"},
                                                    {"prompt", "<note>"},
                                                    {"timestamp", kT + 4}}))));
  EXPECT_EQ(session()["pending"].size(), 1u);
  EXPECT_EQ(session()["status"], "wait");
  // An ordinary prompt releases the async wait, sets the status back to running and becomes the
  // title.
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", obj({{"turn_id", "t1"},
                                                    {"prompt", "carry on"},
                                                    {"timestamp", kT + 5}}))));
  EXPECT_TRUE(session()["pending"].empty());
  EXPECT_EQ(session()["status"], "running");
  EXPECT_EQ(session()["title"], "carry on");

  // The suffix alone makes a call async; only question tools wait.
  ASSERT_TRUE(hook(hook_payload("PreToolUse", obj({{"tool_use_id", "x1"},
                                              {"tool_name", "xrequest_user_input_async"},
                                              {"timestamp", kT + 6}}))));
  EXPECT_TRUE(json_equal(state()["calls"]["x1"]["async"], true));
  EXPECT_TRUE(session()["pending"].empty());
  EXPECT_EQ(session()["steps"].back()["id"], "x1");
}

TEST_F(CodexHookTest, PermissionChecksWithAndWithoutCallId) {
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", obj({{"turn_id", "t1"},
                                                    {"prompt", "go"},
                                                    {"timestamp", kT}}))));
  const json ls = obj({{"command", json::array({"ls", "-l"})}});
  const json rm = obj({{"command", json::array({"rm", "x"})}});
  // pre and ask add the tool name and a timestamp of kT plus the given offset. ask takes extra by
  // value, so each call builds its own payload.
  auto pre = [&](const char* id, const json& input, int64_t at) {
    return hook(hook_payload("PreToolUse", obj({{"tool_use_id", id},
                                           {"tool_name", "Bash"},
                                           {"tool_input", input},
                                           {"timestamp", kT + at}})));
  };
  auto ask = [&](json extra, int64_t at) {
    extra["tool_name"] = "Bash";
    extra["timestamp"] = kT + at;
    return hook(hook_payload("PermissionRequest", std::move(extra)));
  };
  ASSERT_TRUE(pre("c1", ls, 1));
  ASSERT_TRUE(pre("c2", rm, 2));

  // Each permission is named "perm:" plus a call id. The id comes either straight from the payload
  // or from the open call whose tool and fingerprint match the input. With no matching call, it is
  // named "perm:" plus its timestamp, as the pwd request at kT+6 shows.
  ASSERT_TRUE(ask(obj({{"tool_use_id", "c1"}}), 3));
  ASSERT_TRUE(ask(obj({{"tool_use_id", "c1"}}), 4));  // no de-duplication here
  ASSERT_TRUE(ask(obj({{"tool_input", rm}}), 5));      // matched to the open c2
  ASSERT_TRUE(ask(obj({{"tool_input", obj({{"command", "pwd"}})}}), 6));  // no call
  ASSERT_TRUE(ask(obj({{"toolInput", rm}}), 7));
  std::vector<std::string> ids;
  for (const json& p : state()["permissions"]) ids.push_back(p["id"]);
  const std::string by_time = "perm:" + std::to_string(kT + 6);
  EXPECT_EQ(ids, (std::vector<std::string>{"perm:c1", "perm:c1", "perm:c2", by_time, "perm:c2"}));
  // The unmatched request stores an empty call id and the fingerprint of its own input.
  EXPECT_TRUE(json_equal(state()["permissions"][3],
                         obj({{"call", ""},
                              {"command", command_fingerprint(obj({{"command", "pwd"}}))},
                              {"id", by_time},
                              {"tool", "Bash"}})));
  // The tracking state holds five entries, but the hub keeps one check per id: perm:c1, perm:c2
  // and the timed one.
  ASSERT_EQ(session()["permissionChecks"].size(), 3u);  // the hub keeps one per id

  // A permission without a call id, of a tool and command like c2's.
  host->codex_sessions["s1"]["permissions"].push_back(
      obj({{"call", nullptr}, {"command", command_fingerprint(rm)}, {"id", "perm:loose"},
           {"tool", "Bash"}}));
  // c2's result releases every permission of c2 and the loose one; c1's and
  // the unmatched one stay.
  ASSERT_TRUE(hook(hook_payload("PostToolUse", obj({{"tool_use_id", "c2"},
                                               {"tool_name", "Bash"},
                                               {"tool_input", rm},
                                               {"timestamp", kT + 8}}))));
  ids.clear();
  for (const json& p : state()["permissions"]) ids.push_back(p["id"]);
  // The duplicate perm:c1 entries and the timed one remain in the tracking list, and the hub keeps
  // one check each.
  EXPECT_EQ(ids, (std::vector<std::string>{"perm:c1", "perm:c1", by_time}));
  std::vector<std::string> checks;
  for (const json& c : session()["permissionChecks"]) checks.push_back(c["id"]);
  EXPECT_EQ(checks, (std::vector<std::string>{"perm:c1", by_time}));

  // A request that only matches a finished call is handled but adds nothing.
  const json permissions = state()["permissions"];
  // Neither a request matching c2's input nor one naming c2's id adds a permission, because c2 has
  // already finished.
  ASSERT_TRUE(ask(obj({{"tool_input", rm}}), 9));
  ASSERT_TRUE(ask(obj({{"tool_use_id", "c2"}}), 10));
  EXPECT_TRUE(json_equal(state()["permissions"], permissions));
  EXPECT_EQ(session()["permissionChecks"].size(), 2u);

  // A Stop without a turn id ends the current round, emptying both the permission list and the
  // hub's checks.
  ASSERT_TRUE(hook(hook_payload("Stop", obj({{"timestamp", kT + 11}}))));
  EXPECT_TRUE(state()["permissions"].empty());
  EXPECT_TRUE(session()["permissionChecks"].empty());
}

TEST_F(CodexHookTest, ResolvedCallsAreCappedOpenOnesNever) {
  ASSERT_TRUE(hook(hook_payload("UserPromptSubmit", obj({{"turn_id", "t1"},
                                                    {"prompt", "go"},
                                                    {"timestamp", kT}}))));
  // Ids are zero-padded to three digits, so key order agrees with numeric order, for example c007
  // before c100.
  auto id = [](int i) {
    std::string s = std::to_string(i);
    return std::string("c").append(3 - s.size(), '0') + s;
  };
  // 256 open calls fill the table exactly to the cap.
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(hook(hook_payload("PreToolUse", obj({{"tool_use_id", id(i)},
                                                {"tool_name", "Bash"},
                                                {"timestamp", kT + 1 + i}}))));
  // Two resolved calls; c100 is the older by time though not by key.
  ASSERT_TRUE(hook(hook_payload("PostToolUse", obj({{"tool_use_id", "c200"},
                                               {"tool_name", "Bash"},
                                               {"timestamp", kT + 300}}))));
  ASSERT_TRUE(hook(hook_payload("PostToolUse", obj({{"tool_use_id", "c100"},
                                               {"tool_name", "Bash"},
                                               {"timestamp", kT + 299}}))));
  ASSERT_EQ(state()["calls"].size(), 256u);
  // At the cap, a new call drops the resolved call with the lowest ts, c100 at kT+299, rather than
  // c200 at kT+300. The size stays 256.
  ASSERT_TRUE(hook(hook_payload("PreToolUse", obj({{"tool_use_id", id(256)},
                                              {"tool_name", "Bash"},
                                              {"timestamp", kT + 301}}))));
  EXPECT_EQ(state()["calls"].size(), 256u);
  EXPECT_FALSE(state()["calls"].contains("c100"));
  EXPECT_TRUE(state()["calls"].contains("c200"));

  // With every record open, nothing can go.
  for (int i = 257; i < 260; ++i)
    ASSERT_TRUE(hook(hook_payload("PreToolUse", obj({{"tool_use_id", id(i)},
                                                {"tool_name", "Bash"},
                                                {"timestamp", kT + 302}}))));
  EXPECT_EQ(state()["calls"].size(), 258u);
  EXPECT_FALSE(state()["calls"].contains("c200"));
}

TEST_F(CodexHookTest, StatusTexts) {
  // Before any hook, the status report sets the codex source to ok with a waiting detail text and
  // checkedAt kNow.
  report_codex_status(*host, kNow);
  EXPECT_TRUE(json_equal(host->session_hub.sources["codex"],
                         obj({{"status", "ok"},
                              {"detail", "等待新的 Codex Hook；仅恢复本应用已跟踪的会话"},
                              {"checkedAt", kNow}})));
  // A handled hook switches the detail to the connected text.
  ASSERT_TRUE(hook(hook_payload("SessionStart")));
  EXPECT_EQ(host->session_hub.sources["codex"]["detail"], "已连接 Codex Hook（不读取会话文件）");
}

}  // namespace
