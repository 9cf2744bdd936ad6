/*
 * Tests for registering our webhook URL in Codeg's chat-event webhook list, for reporting its
 * status, and for the streams and subagent state kept for Codeg connections. CodegSyncTest runs
 * sync_codeg_webhook against the fixture's codeg, database and home directory. It checks the order
 * of API commands, what ends up in Codeg's list and event filter, the owned-URL record file, and
 * the flags in host.codeg_state. Within a test, state carries from one sync to the next:
 * webhook_synced and next_sync_at decide whether a later sync contacts Codeg at all, so tests
 * clear them by hand to force another run. CodegStatusTest only reads codeg_webhook_status, and
 * the last tests call the merge, prune, subscription and credential functions directly.
 */
#include "adapters/codeg.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/codeg_subagents.h"
#include "hub.h"
#include "json_util.h"
#include "lib.h"
#include "support/codeg_fixture.h"
#include "support/names.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

// Status detail expected after a sync that got all the way through.
constexpr const char* kRegistered = "Webhook 已注册，等待 Codeg 事件（不扫描会话）";
// Error returned when the filter lacks kinds and a chat channel or a foreign enabled webhook is
// live, so widening the global filter would change what that target receives.
constexpr const char* kOtherTargetLive = "Codeg 全局开关影响其他推送目标；请先在 Codeg 启用五类事件";

// The five event kinds; a filter holding all of them is never written.
const json kAllKinds = {"user_prompt_sent", "question_request", "permission_request",
                        "turn_complete", "error"};

// The exact entry a sync writes for our URL; json_equal comparisons against it check both members.
json ours_entry() { return json{{"enabled", true}, {"url", CodegFixture::kUrl}}; }
// The extra members are merged in so tests can check that a foreign entry is kept whole, not
// rebuilt from url and enabled.
json foreign(const std::string& url, bool enabled, json extra = json::object()) {
  return merge_objects(json{{"url", url}, {"enabled", enabled}}, std::move(extra));
}

class CodegSyncTest : public CodegFixture {
 protected:
  // A monotonic time far from the clock's epoch.
  const CodegClock::time_point t0 = CodegClock::time_point{} + std::chrono::hours(1000);

  // Every sync is timed from t0 plus an offset, so the retry throttle can be stepped without a
  // real clock.
  std::expected<void, std::string> sync(CodegClock::duration after = {}) {
    return sync_codeg_webhook(host, t0 + after);
  }
  void write_record(const std::string& text) { home.write("codeg-webhook-native.json", text); }
  // A fresh state, Codeg as it starts, an empty record.
  void reset() {
    codeg.reset();
    // Clears a database path that an earlier case set, so the fixture's database is read again.
    host.settings["sources"]["codeg"]["path"] = "";
    // The sync takes its port and bearer token from this database row, not from the codeg object.
    db.set_web_service(codeg.port(), codeg.token());
    // A new state drops the previous case's synced flag, throttle time and cached web_service,
    // which the failure cases check are still unset.
    host.codeg_state = new_codeg_state();
    set_codeg_webhook_url(host, kUrl);
    write_record(R"({"owned":[]})");
  }
};

TEST_F(CodegSyncTest, FirstRegistrationInAnEmptyCodeg) {
  // The record must name our URL before Codeg's list can hold it.
  std::optional<json> record_when_listed;
  // Captures the record at the moment the list write arrives. This proves our URL is saved before
  // Codeg can hold it, so an entry Codeg keeps is always one the record lets us withdraw later.
  codeg.on_call([&](const CodegCall& call) {
    if (call.command == "set_chat_event_webhooks") record_when_listed = record();
  });
  ASSERT_TRUE(sync());

  // Order: read list, read filter, check channels because the filter must grow, write the filter,
  // write the list, read the list back to confirm it, then list connections.
  EXPECT_EQ(codeg.commands(),
            (Strings{"get_chat_event_webhooks", "get_chat_event_filter", "list_chat_channels",
                     "set_chat_event_filter", "set_chat_event_webhooks", "get_chat_event_webhooks",
                     "acp_list_connections"}));
  // Each call carries the token from the database as a bearer header.
  for (const CodegCall& call : codeg.calls()) EXPECT_EQ(call.authorization, "Bearer codeg-token");
  // Null stood for the four default kinds; the missing one is appended.
  EXPECT_TRUE(json_equal(codeg.calls_of("set_chat_event_filter")[0].body,
                         json{{"filter", {"question_request", "permission_request",
                                          "turn_complete", "error", "user_prompt_sent"}}}));
  // Our entry is the only one, since Codeg's list started empty.
  EXPECT_TRUE(json_equal(codeg.webhooks(), json::array({ours_entry()})));
  ASSERT_TRUE(record_when_listed);
  EXPECT_TRUE(json_equal(*record_when_listed, json{{"owned", {kUrl}}}));
  // The file text is checked byte for byte as well as by value, so the exact compact form on disk
  // is fixed.
  EXPECT_EQ(home.read("codeg-webhook-native.json"), R"({"owned":["http://127.0.0.1:9/api/codeg-webhook/ours"]})");

  EXPECT_TRUE(host.codeg_state.webhook_synced);
  EXPECT_TRUE(host.codeg_state.aligned);
  ASSERT_TRUE(host.codeg_state.web_service);
  EXPECT_EQ(host.codeg_state.web_service->port, codeg.port());
  // status_word and status_detail are read from the fixture's source status for Codeg.
  EXPECT_EQ(status_word(), "ok");
  EXPECT_EQ(status_detail(), kRegistered);

  // Done until something resets it.
  codeg.clear_calls();
  // Ten minutes later the set webhook_synced flag still keeps the sync from calling Codeg.
  EXPECT_TRUE(sync(seconds(600)));
  EXPECT_TRUE(codeg.calls().empty());
}

TEST_F(CodegSyncTest, ForeignEntriesStayWholeAndOldUrlsOfOursGo) {
  // Foreign entry a is disabled and carries extra members; it must come back unchanged, in place.
  const json a = foreign("http://a", false, {{"secret", "s"}, {"events", {1, 2}}});
  const json b = foreign("http://b", true, {{"name", "B"}});
  // The middle entry uses the URL on record, so it counts as ours and is removed even though it is
  // enabled.
  codeg.set_webhooks(json::array({a, foreign("http://old-ours", true), b}));
  codeg.set_filter(kAllKinds);
  write_record(R"({"owned":["http://old-ours"]})");

  ASSERT_TRUE(sync());
  // The filter holds every kind, so it is neither widened nor are the
  // channels looked at: a live foreign target does not matter then.
  EXPECT_EQ(codeg.commands(),
            (Strings{"get_chat_event_webhooks", "get_chat_event_filter", "set_chat_event_webhooks",
                     "get_chat_event_webhooks", "acp_list_connections"}));
  // Foreign entries keep their order; our current entry goes last.
  EXPECT_TRUE(json_equal(codeg.webhooks(), json::array({a, b, ours_entry()})));
  // The old URL leaves the record once it has left Codeg's list.
  EXPECT_TRUE(json_equal(*record(), json{{"owned", {kUrl}}}));
}

TEST_F(CodegSyncTest, AListInTheRightFormIsNotWritten) {
  codeg.set_webhooks(json::array({foreign("http://a", true), ours_entry()}));
  // The filter has all five kinds in another order plus one unknown kind; neither order nor extras
  // cause a write.
  codeg.set_filter(json{"error", "turn_complete", "permission_request", "question_request",
                        "user_prompt_sent", "other"});
  ASSERT_TRUE(sync());
  EXPECT_TRUE(codeg.calls_of("set_chat_event_webhooks").empty());
  EXPECT_TRUE(codeg.calls_of("set_chat_event_filter").empty());
}

TEST_F(CodegSyncTest, TheFilterIsWidenedOnlyWhileNoOtherTargetIsLive) {
  struct Case {
    const char* name;
    json channels;
    json webhooks;
    bool refused;
  };
  // Case three: the live webhook uses the URL on record, so it is ours. A channel whose enabled is
  // the text "yes" and a bare number 7 are not counted as live.
  const std::vector<Case> cases = {
      {"a live chat channel", json::array({{{"enabled", false}}, {{"enabled", true}}}),
       json::array(), true},
      {"a live foreign webhook", json::array(), json::array({foreign("http://a", true)}), true},
      {"our own old URL does not count", json::array({{{"enabled", "yes"}}, 7}),
       json::array({foreign("http://old-ours", true)}), false},
      {"nothing live", json::array({{{"enabled", false}}}),
       json::array({foreign("http://a", false)}), false},
  };
  // Each case rebuilds the record, Codeg's list, channels and filter, so cases do not depend on
  // one another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_record(R"({"owned":["http://old-ours"]})");
    codeg.set_webhooks(c.webhooks);
    codeg.set_channels(c.channels);
    codeg.set_filter(json{"turn_complete", "error"});
    set_codeg_webhook_url(host, kUrl);
    codeg.clear_calls();

    auto synced = sync();
    if (c.refused) {
      ASSERT_FALSE(synced);
      EXPECT_EQ(synced.error(), kOtherTargetLive);
      // Neither the record nor Codeg's list nor its filter changed.
      EXPECT_TRUE(json_equal(*record(), json{{"owned", {"http://old-ours"}}}));
      EXPECT_TRUE(json_equal(codeg.webhooks(), c.webhooks));
      EXPECT_TRUE(json_equal(codeg.filter(), json{"turn_complete", "error"}));
      // The refusal leaves webhook_synced unset, so a later sync tries again.
      EXPECT_FALSE(host.codeg_state.webhook_synced);
    } else {
      ASSERT_TRUE(synced) << synced.error();
      // Existing kinds keep their place and the three missing ones are appended in kAllKinds
      // order.
      EXPECT_TRUE(json_equal(codeg.filter(), json{"turn_complete", "error", "user_prompt_sent",
                                                  "question_request", "permission_request"}));
    }
  }
}

TEST_F(CodegSyncTest, RefusedRegistrationThenStatus) {
  codeg.set_channels(json::array({{{"enabled", true}}}));
  // With the default empty list and an incomplete filter, the live channel alone blocks
  // registration.
  ASSERT_EQ(sync().error(), kOtherTargetLive);
  auto status = codeg_webhook_status(host);
  ASSERT_TRUE(status);
  // After the refusal our entry is absent, so the status is not_installed rather than partial.
  EXPECT_EQ(status->first, "not_installed");
  // Our entry present (put there earlier) while the filter is incomplete.
  codeg.set_webhooks(json::array({ours_entry()}));
  status = codeg_webhook_status(host);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (std::pair<std::string, std::string>(
                         "partial", "Webhook 已注册，但事件开关不完整，请修复")));
}

// Each case breaks one input. record_untouched tells whether the record file still holds the empty
// list, which shows whether the sync stopped before it wrote the record.
TEST_F(CodegSyncTest, MessagesOfCodegAndOfTheRecord) {
  struct Case {
    const char* name;
    std::function<void(CodegSyncTest&)> arrange;
    const char* message;
    bool record_untouched;
  };
  const std::vector<Case> cases = {
      {"no database", [](CodegSyncTest& t) {
         // A database path that cannot be opened fails before Codeg is called.
         t.host.settings["sources"]["codeg"]["path"] = "/nonexistent/codeg.db";
       }, "数据库不可读", true},
      {"web service off", [](CodegSyncTest& t) { t.db.set_web_service("'8080'", std::nullopt); },
       "请启用 Codeg Web Service", true},
      {"Codeg refuses", [](CodegSyncTest& t) {
         // An HTTP 500 on the first read maps to the unavailable message.
         t.codeg.override_answer("get_chat_event_webhooks", FakeReply{500, "null"});
       }, "Codeg Web Service 不可用", true},
      {"Codeg answers no JSON", [](CodegSyncTest& t) {
         // A 200 answer with a body that is not JSON gets its own message.
         t.codeg.override_answer("get_chat_event_filter", FakeReply{200, "<html>"});
       }, "Codeg API 返回无效", true},
      {"list no array", [](CodegSyncTest& t) { t.codeg.set_webhooks(json{{"url", "x"}}); },
       "Codeg Webhook 配置无效，未覆盖", true},
      {"entry without enabled", [](CodegSyncTest& t) {
         // One entry without enabled makes the whole list invalid, so the foreign entries are
         // never overwritten.
         t.codeg.set_webhooks(json::array({foreign("http://a", true), json{{"url", "http://b"}}}));
       }, "Codeg Webhook 配置无效，未覆盖", true},
      {"entry url no text", [](CodegSyncTest& t) {
         // A url that is not text makes the list invalid too.
         t.codeg.set_webhooks(json::array({json{{"url", 5}, {"enabled", true}}}));
       }, "Codeg Webhook 配置无效，未覆盖", true},
      {"filter no list", [](CodegSyncTest& t) { t.codeg.set_filter("all"); },
       "Codeg 事件配置无效", true},
      {"filter holds a number", [](CodegSyncTest& t) { t.codeg.set_filter(json{"error", 3}); },
       "Codeg 事件配置无效", true},
      {"channels no list", [](CodegSyncTest& t) { t.codeg.set_channels(json::object()); },
       "Codeg 推送配置无效", true},
      {"filter not stored", [](CodegSyncTest& t) {
         // The filter write fails before the record is written, so the record stays empty.
         t.codeg.override_answer("set_chat_event_filter", FakeReply{500, ""});
       }, "Codeg Web Service 不可用", true},
      // The record is written before the list is touched and stays.
      {"list not stored", [](CodegSyncTest& t) {
         // The list write is answered without storing it, so the read-back does not show our entry
         // and the sync asks for a retry; the record already names our URL.
         t.codeg.override_answer("set_chat_event_webhooks", FakeReply{200, "null"});
       }, "Codeg 未确认 Webhook 配置，请重试", false},
      {"list write refused", [](CodegSyncTest& t) {
         t.codeg.override_answer("set_chat_event_webhooks", FakeReply{401, ""});
       }, "Codeg Web Service 不可用", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // reset() restores Codeg, the database and the record before each case, since arrange changes
    // only one of them.
    reset();
    c.arrange(*this);
    auto synced = sync();
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error(), c.message);
    EXPECT_FALSE(host.codeg_state.webhook_synced);
    EXPECT_FALSE(host.codeg_state.web_service) << "cached only after a whole sync";
    if (c.record_untouched) {
      EXPECT_EQ(home.read("codeg-webhook-native.json"), R"({"owned":[]})");
    } else {
      EXPECT_TRUE(json_equal(*record(), json{{"owned", {kUrl}}}));
    }
  }
}

// Text that does not parse gets the longer message; parsed JSON of the wrong shape gets the
// shorter one. The file is always left exactly as it was.
TEST_F(CodegSyncTest, ABadRecordIsNeverOverwritten) {
  struct Case {
    const char* text;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"{not json", "Codeg 注册记录无效，未覆盖"},
           {"[]", "Codeg 注册记录无效"},
           {R"({"owned":"http://x"})", "Codeg 注册记录无效"},
           {R"({"owned":["http://x",1]})", "Codeg 注册记录无效"},
           {R"({"other":[]})", "Codeg 注册记录无效"},
       }) {
    write_record(c.text);
    set_codeg_webhook_url(host, kUrl);
    auto synced = sync();
    ASSERT_FALSE(synced) << c.text;
    EXPECT_EQ(synced.error(), c.message) << c.text;
    EXPECT_EQ(home.read("codeg-webhook-native.json"), c.text);
  }
  // No case reached Codeg: the record is checked before the first API call.
  EXPECT_TRUE(codeg.calls().empty());
  fs::remove(home.quorvane() / "codeg-webhook-native.json");
  // A directory at the record path makes the read itself fail, which has a message of its own.
  fs::create_directories(home.quorvane() / "codeg-webhook-native.json");
  set_codeg_webhook_url(host, kUrl);
  EXPECT_EQ(sync().error(), "Codeg 注册记录不可读");
}

TEST_F(CodegSyncTest, FailuresAreRetriedOncePerMinute) {
  // Only the first read fails, so the sync stops after exactly one call.
  codeg.override_answer("get_chat_event_webhooks", FakeReply{500, ""});
  // A status set beforehand shows whether the throttled syncs below overwrite it.
  set_source_status(host.session_hub, "codeg", "error", "earlier");
  ASSERT_FALSE(sync());
  ASSERT_EQ(codeg.calls().size(), 1u);
  codeg.restore("get_chat_event_webhooks");
  // Throttled calls succeed without a word and leave the status alone.
  for (auto after : {CodegClock::duration(seconds(2)), CodegClock::duration(milliseconds(59'999))}) {
    EXPECT_TRUE(sync(after));
    EXPECT_EQ(codeg.calls().size(), 1u);
    EXPECT_EQ(status_detail(), "earlier");
  }
  // At exactly 60 s the sync runs in full and reports registration.
  ASSERT_TRUE(sync(seconds(60)));
  EXPECT_GT(codeg.calls().size(), 1u);
  EXPECT_EQ(status_detail(), kRegistered);
}

TEST_F(CodegSyncTest, WithoutAWebhookUrlNothingIsAskedOrThrottled) {
  // An empty URL means our receiving endpoint is not up, so there is nothing to register.
  set_codeg_webhook_url(host, "");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(sync());
    EXPECT_EQ(status_word(), "partial");
    EXPECT_EQ(status_detail(), "Webhook 接收入口尚未启动");
  }
  // No throttle time is set, so the sync runs again as soon as a URL arrives.
  EXPECT_FALSE(host.codeg_state.next_sync_at);
  EXPECT_TRUE(codeg.calls().empty());
}

TEST_F(CodegSyncTest, SwitchedOffWithdrawsAndOnRegistersAgain) {
  codeg.set_filter(kAllKinds);
  // The filter is already full, so the first sync does not need to check channels before
  // registering.
  codeg.set_webhooks(json::array({foreign("http://a", true)}));
  ASSERT_TRUE(sync());
  // A subscription and a subagent connection are set up so the test can check that switching off
  // clears both.
  auto cell = subscribe("c1", "v1");
  host.codeg_state.subagent_connections["c2"].conversation_id = "v2";

  host.integration_choices["codeg"] = false;
  // Clearing the flag and throttle time makes the next sync run despite the earlier success.
  host.codeg_state.webhook_synced = false;
  host.codeg_state.next_sync_at.reset();
  // The record holds an older URL of ours as well as the current one.
  write_record(R"({"owned":["http://older-ours","http://127.0.0.1:9/api/codeg-webhook/ours"]})");
  codeg.set_webhooks(json::array(
      {foreign("http://older-ours", false), foreign("http://a", true), ours_entry()}));
  ASSERT_TRUE(sync());
  // Both URLs on record and the current one leave Codeg's list.
  EXPECT_TRUE(json_equal(codeg.webhooks(), json::array({foreign("http://a", true)})));
  EXPECT_TRUE(json_equal(*record(), json{{"owned", json::array()}}));
  EXPECT_EQ(status_word(), "disabled");
  EXPECT_EQ(status_detail(), "已关闭监听");
  EXPECT_TRUE(host.codeg_state.subscriptions.empty());
  EXPECT_TRUE(host.codeg_state.subagent_connections.empty());
  // The filter stays as it is: other targets may rely on it.
  EXPECT_TRUE(codeg.calls_of("get_chat_event_filter").size() == 1u);

  // Off with nothing on record: done without asking Codeg.
  codeg.clear_calls();
  host.codeg_state.webhook_synced = false;
  host.codeg_state.next_sync_at.reset();
  // With the record empty and integration off, the sync marks itself done without any call.
  ASSERT_TRUE(sync());
  EXPECT_TRUE(codeg.calls().empty());
  EXPECT_TRUE(host.codeg_state.webhook_synced);

  host.integration_choices["codeg"] = true;
  host.codeg_state.webhook_synced = false;
  host.codeg_state.next_sync_at.reset();
  ASSERT_TRUE(sync());
  // Turning back on appends our entry after the foreign one again.
  EXPECT_TRUE(json_equal(codeg.webhooks(), json::array({foreign("http://a", true), ours_entry()})));
  EXPECT_EQ(status_word(), "ok");
}

TEST_F(CodegSyncTest, OffWithoutRecordFileAsksNothing) {
  // The source's enabled setting turns the integration off just as integration_choices does.
  host.settings["sources"]["codeg"]["enabled"] = false;
  ASSERT_TRUE(sync());
  EXPECT_TRUE(codeg.calls().empty());
  // No record file is created when there is nothing to withdraw.
  EXPECT_FALSE(record());
  EXPECT_TRUE(host.codeg_state.webhook_synced);
}

TEST_F(CodegSyncTest, StopWithdrawsAndForgetsTheStreams) {
  ASSERT_TRUE(sync());
  subscribe("c1", "v1");
  remember_thread_id(host.session_hub, "thr_abc");
  codeg.clear_calls();

  // stop_codeg withdraws our entry and clears the streams and remembered thread ids.
  stop_codeg(host);
  EXPECT_TRUE(host.codeg_state.subscriptions.empty());
  EXPECT_TRUE(host.session_hub.thread_ids.empty());
  // The setting changes in host.settings only; the check on settings.json below shows nothing is
  // saved.
  EXPECT_TRUE(json_equal(host.settings["sources"]["codeg"]["enabled"], json(false)));
  EXPECT_TRUE(json_equal(codeg.webhooks(), json::array()));
  EXPECT_TRUE(json_equal(*record(), json{{"owned", json::array()}}));
  EXPECT_TRUE(host.codeg_state.aligned) << "the alignment is not run again by a stop";
  EXPECT_FALSE(home.exists("settings.json")) << "the settings file is not written";
}

TEST(MergeCodegWebhooks, KeepsForeignEntriesAndPutsOursLast) {
  const json a = foreign("http://a", true, {{"k", 1}});
  const json b = foreign("http://b", false);
  const json list = json::array({foreign("http://ours", false), a, foreign("http://old", true), b});
  // Entries whose URL is on record or equals the current URL are dropped whatever their enabled
  // flag; ours is added last, enabled.
  auto merged = merge_codeg_webhooks(list, {"http://old"}, "http://ours");
  ASSERT_TRUE(merged);
  EXPECT_TRUE(json_equal(*merged, json::array({a, b, json{{"enabled", true}, {"url", "http://ours"}}})));
  // Withdrawing: nothing of ours stays and nothing is added.
  merged = merge_codeg_webhooks(list, {"http://old", "http://ours"}, "");
  ASSERT_TRUE(merged);
  EXPECT_TRUE(json_equal(*merged, json::array({a, b})));
  // Withdrawing names no URL of ours: a foreign entry without one stays.
  const json unnamed = foreign("", true, {{"name", "draft"}});
  // The foreign entry with an empty url stays, because an empty current URL is not treated as one
  // of ours.
  merged = merge_codeg_webhooks(json::array({unnamed, foreign("http://old", true)}), {"http://old"}, "");
  ASSERT_TRUE(merged);
  EXPECT_TRUE(json_equal(*merged, json::array({unnamed})));
  // A null list, an object, a text element and a non-boolean enabled are all refused with the same
  // message.
  for (const json& bad : {json(nullptr), json::object(), json::array({json("http://a")}),
                          json::array({json{{"url", "u"}, {"enabled", 1}}})})
    EXPECT_EQ(merge_codeg_webhooks(bad, {}, "http://ours").error(), "Codeg Webhook 配置无效，未覆盖");
}

class CodegStatusTest : public CodegFixture {
 protected:
  // Folds an error into the pair as "<message>", so each check compares one value.
  std::pair<std::string, std::string> status() {
    auto result = codeg_webhook_status(host);
    if (!result) return {"<message>", result.error()};
    return *result;
  }
  void go_off() { host.integration_choices["codeg"] = false; }
};

TEST_F(CodegStatusTest, EveryStatus) {
  using Status = std::pair<std::string, std::string>;
  // With the fixture's defaults, Codeg's list has no entry of ours.
  EXPECT_EQ(status(), Status("not_installed", "Webhook 未注册；注册需要开启监听"));
  codeg.set_webhooks(json::array({foreign(kUrl, false)}));
  // An entry with our URL but enabled false is not ours in force.
  EXPECT_EQ(status().first, "not_installed") << "a disabled entry is not ours in force";
  codeg.set_webhooks(json::array({ours_entry()}));
  EXPECT_EQ(status(), Status("partial", "Webhook 已注册，但事件开关不完整，请修复"));
  // Four kinds, without user_prompt_sent, are still not complete.
  codeg.set_filter(json{"error", "turn_complete", "question_request", "permission_request"});
  EXPECT_EQ(status().first, "partial");
  codeg.set_filter(kAllKinds);
  EXPECT_EQ(status(), Status("installed", "Webhook 已注册"));

  codeg.override_answer("get_chat_event_webhooks", FakeReply{500, ""});
  EXPECT_EQ(status(), Status("unavailable", "Codeg Web Service 不可用"));
  // A non-empty record while the integration is off means a withdrawal is still owed, so the
  // status is pending.
  home.write("codeg-webhook-native.json", R"({"owned":["http://x"]})");
  go_off();
  // When Codeg cannot be reached, the pending detail says why the withdrawal waits.
  EXPECT_EQ(status(), Status("pending", "待注销；Codeg Web Service 不可用，请启动 Codeg 后重试"));
  codeg.restore("get_chat_event_webhooks");
  EXPECT_EQ(status(), Status("pending", "接入已暂停；待重试注销"));
  home.write("codeg-webhook-native.json", R"({"owned":[]})");
  // With the record empty, the status comes from Codeg's list alone, which still holds our entry.
  EXPECT_EQ(status().first, "installed") << "our entry is still in Codeg";

  // Removing the database file makes even the status unreadable.
  fs::remove(db.path());
  EXPECT_EQ(status(), Status("unavailable", "数据库不可读"));
}

TEST_F(CodegStatusTest, MessagesInsteadOfAStatus) {
  codeg.set_webhooks(json::array({ours_entry()}));
  // Unparseable filter JSON gives a message rather than a status.
  codeg.override_answer("get_chat_event_filter", FakeReply{200, "not json"});
  EXPECT_EQ(status(), (std::pair<std::string, std::string>("<message>", "Codeg API 返回无效")));
  codeg.set_webhooks(json{{"not", "a list"}});
  EXPECT_EQ(status().second, "Codeg Webhook 配置无效");
  home.write("codeg-webhook-native.json", "{");
  EXPECT_EQ(status().second, "Codeg 注册记录无效");
  home.write("codeg-webhook-native.json", R"({"owned":[1]})");
  EXPECT_EQ(status().second, "Codeg 注册记录无效");
  fs::remove(home.quorvane() / "codeg-webhook-native.json");
  // A directory at the record path gives the read error text from the system, passed through as
  // the message.
  fs::create_directories(home.quorvane() / "codeg-webhook-native.json");
  EXPECT_EQ(status().first, "<message>");
  EXPECT_EQ(status().second, "Is a directory");
  // Reading the status changes nothing.
  EXPECT_TRUE(codeg.calls_of("set_chat_event_webhooks").empty());
  EXPECT_FALSE(host.codeg_state.web_service);
}

class CodegSubagentPruneTest : public CodegFixture {
 protected:
  // A wall-clock time in milliseconds; the pending ages below are offsets from it.
  static constexpr uint64_t kNow = 1'700'000'000'000;
  // Marks a connection as waiting on a request since a given time. It also adds the session that
  // the prune must remove, keyed "codeg:v-" plus the connection.
  void pending(const std::string& connection, uint64_t since) {
    CodegSubagentState& entry = host.codeg_state.subagent_connections[connection];
    entry.conversation_id = "v-" + connection;
    entry.pending_request_id = "r-" + connection;
    entry.pending_since = since;
    host.session_hub.sessions["codeg:v-" + connection] = json{{"source", "codeg"}};
  }
};

TEST_F(CodegSubagentPruneTest, RequestsPendingForMoreThanAnHourEnd) {
  // 3'600'001 ms is just over an hour and is pruned; exactly 3'600'000 ms below is kept.
  pending("old", kNow - 3'600'001);
  pending("hour", kNow - 3'600'000);
  pending("future", kNow + 5'000);  // the wall clock was set back
  // An idle connection with no pending request is untouched by the timed prune.
  host.codeg_state.subagent_connections["idle"].conversation_id = "v-idle";
  prune_codeg_subagents(host, true, kNow);
  auto& entries = host.codeg_state.subagent_connections;
  EXPECT_FALSE(entries["old"].pending_request_id);
  // The ended request's id moves to recent_request_ids and the pending id is cleared.
  EXPECT_EQ(entries["old"].recent_request_ids, std::deque<std::string>{"r-old"});
  EXPECT_FALSE(has_session("v-old"));
  EXPECT_TRUE(entries["hour"].pending_request_id);
  EXPECT_TRUE(entries["future"].pending_request_id);
  EXPECT_TRUE(has_session("v-future"));

  // With false, every entry is removed, including the idle one and those still within the hour,
  // along with their sessions.
  prune_codeg_subagents(host, false, kNow);
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(has_session("v-hour"));
  EXPECT_FALSE(has_session("v-future"));
}

TEST_F(CodegSyncTest, SubscriptionsNeedCredentialsAndASinkAndStayWithinTheLimit) {
  ensure_codeg_subscription(host, "c1", "v1");
  // Without cached credentials and an event sink, no subscription is started and the sequence
  // stays 0.
  EXPECT_EQ(host.codeg_state.sequence, 0u) << "no credentials, no sink";

  host.codeg_state.web_service = CodegWebService{static_cast<uint16_t>(codeg.port()), "t"};
  host.codeg_state.event_sink =
      std::make_shared<const std::function<void(json, CodegStreamTicketRef)>>(
          [](json, CodegStreamTicketRef) {});
  // subscribe adds the entry without raising the sequence, which is why it still reads 0 below.
  subscribe("c1", "v1");
  ensure_codeg_subscription(host, "c1", "v1");
  // The same connection and conversation already have a stream, so nothing new starts.
  EXPECT_EQ(host.codeg_state.sequence, 0u) << "already streaming that conversation";
  EXPECT_EQ(host.codeg_state.subscriptions.at("c1").subscription_id, "sub-1");

  // 511 more entries bring the map to its 512 limit.
  for (int i = 0; i < 511; ++i) subscribe(numbered("x", i), "v");
  ASSERT_EQ(host.codeg_state.subscriptions.size(), 512u);
  // A new conversation for c1 starts a new subscription (sequence 1), and the map must stay within
  // 512.
  ensure_codeg_subscription(host, "c1", "v2");  // another conversation: replaced
  EXPECT_EQ(host.codeg_state.sequence, 1u);
  EXPECT_LE(host.codeg_state.subscriptions.size(), 512u);
  // c1 may have been evicted to keep the bound, so its new entry is checked only if present.
  if (auto it = host.codeg_state.subscriptions.find("c1"); it != host.codeg_state.subscriptions.end()) {
    EXPECT_EQ(it->second.conversation_id, "v2");
    EXPECT_TRUE(it->second.subscription_id.starts_with("companion-"));
    EXPECT_TRUE(it->second.subscription_id.ends_with("-1"));
  }
}

// Codeg's web service came back on another port or with another token:
// streams started with the old pair move to the new one and resume from
// their last event; streams with the current pair stay as they are.
TEST_F(CodegSyncTest, StreamsMoveWithTheCredentials) {
  // A sink is needed before any stream starts.
  host.codeg_state.event_sink =
      std::make_shared<const std::function<void(json, CodegStreamTicketRef)>>(
          [](json, CodegStreamTicketRef) {});
  const CodegWebService current{static_cast<uint16_t>(codeg.port()), codeg.token()};
  set_codeg_web_service(host, current);
  ensure_codeg_subscription(host, "c1", "v1");
  // Waits for the first attach message on connection 0 before reading the id.
  ASSERT_TRUE(codeg.stream().wait_for_texts(0, 1, seconds(10)));
  const std::string first = host.codeg_state.subscriptions.at("c1").subscription_id;
  // Simulates a stream that has already applied events up to 5.
  host.codeg_state.subscriptions.at("c1").last_seq->store(5);

  // The same port and token leave the subscription as it is.
  set_codeg_web_service(host, current);
  EXPECT_EQ(host.codeg_state.subscriptions.at("c1").subscription_id, first);

  set_codeg_web_service(host, CodegWebService{current.port, "token-2"});
  const CodegSubscription& moved = host.codeg_state.subscriptions.at("c1");
  EXPECT_NE(moved.subscription_id, first);
  EXPECT_EQ(moved.conversation_id, "v1");
  ASSERT_TRUE(codeg.stream().wait_for_texts(1, 1, seconds(10)));
  // The stream started with the old token is closed.
  EXPECT_TRUE(codeg.stream().wait_until([](const auto& c) { return c[0].ended; }, seconds(10)));
  const auto connections = codeg.stream().connections();
  EXPECT_EQ(connections[1].protocols, "codeg-events, codeg-token.dG9rZW4tMg");
  // The new attach names the same connection and resumes after the last applied event, 5, under a
  // new subscription id.
  EXPECT_TRUE(json_equal(json::parse(connections[1].texts[0]),
                         json{{"action", "attach"},
                              {"connection_id", "c1"},
                              {"since_seq", 5},
                              {"subscription_id", moved.subscription_id}}));
}

}  // namespace
