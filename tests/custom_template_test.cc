/*
 * Tests parse_template, which turns a JSON document into an IntegrationTemplate or reports the
 * first fault as a JSON Pointer path and a message. It also covers the helpers around it:
 * is_valid_custom_id, check_json_pointer, template_to_json, template_capabilities, event_labels
 * and action_label. Each bad case changes valid_document one way and pins both which fault wins
 * and its exact wording. Other tests check the size and count limits at their edges and the fields
 * read into the struct. They also check that a parsed template written back gives the same
 * document and parses to an equal value.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "custom/template.h"
#include "json_util.h"
#include "support/names.h"

namespace {

// Baseline that parses. It shows the per-action fields: wait carries reason, finish carries
// status, and start carries neither.
json valid_document() {
  return *parse_json(R"({
    "schemaVersion": 1, "id": "my-tool", "name": "My Tool", "transport": "hook",
    "mapping": {"event": "/hook", "sessionId": "/session/id", "roundId": "/turn",
                "requestId": "/req"},
    "events": {"begin": {"action": "start"}, "ask": {"action": "wait", "reason": "input"},
               "done": {"action": "finish", "status": "done"}}
  })");
}

// With a three-byte character such as 名, this builds strings whose byte length is three times
// their character count, which tells character limits apart from byte limits.
std::string repeat(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// n events named by numbered with prefix e, each a plain start rule, used to reach the 1-64 event
// count limit.
json events_of_size(size_t n) {
  json events = json::object();
  for (size_t i = 0; i < n; ++i) events[numbered("e", i)] = {{"action", "start"}};
  return events;
}

// An id must start with a lower-case letter, followed by up to 63 lower-case letters, digits or
// hyphens; a trailing hyphen is allowed, 64 characters pass and 65 fail. codeg passes here though
// parse_template refuses it as built-in, so that check lives outside is_valid_custom_id.
TEST(CustomTemplateTest, IdRule) {
  for (const std::string& id :
       std::vector<std::string>{"a", "codex-2", "codeg", "a-1-", std::string(64, 'z')})
    EXPECT_TRUE(is_valid_custom_id(id)) << id;
  for (const std::string& id :
       std::vector<std::string>{"", "Codex", "1abc", "a_b", "-a", "a b", std::string(65, 'z'),
                                std::string("\xC3\xA9t\xC3\xA9")})
    EXPECT_FALSE(is_valid_custom_id(id)) << id;
}

// A pointer must begin with /, may have no empty segment, and any ~ must be followed by 0 or 1.
// One slash plus 511 three-byte characters passes and 512 fails, so the length limit lies between
// those two.
TEST(CustomTemplateTest, PointerSyntax) {
  for (const std::string& p : std::vector<std::string>{"/a/b", "/a~0b", "/a~1b", "/0",
                                                       std::string("/").append(repeat("界", 511))})
    EXPECT_TRUE(check_json_pointer(p)) << p;
  for (const std::string& p : std::vector<std::string>{"", "a/b", "/", "//a", "/a/", "/a~2", "/a~",
                                                       std::string("/").append(repeat("界", 512))})
    EXPECT_FALSE(check_json_pointer(p)) << p;
}

// One bad case: a label for messages, a change applied to a fresh valid_document, and the expected
// error path and message.
struct BadCase {
  std::string name;
  std::function<void(json&)> change;
  std::string path;
  std::string message;
};

// Null is handled per field. A null schemaVersion, name or event reads as missing. A null optional
// roundId or title gets the pointer message, a null mapping gets the object message, and 1.0 is
// refused, so schemaVersion must be the integer 1.
TEST(CustomTemplateTest, FirstFaultWithExactPathAndMessage) {
  const std::string kPointer = "必须为以 / 开头的 JSON Pointer（RFC 6901）";
  const std::string kMissing = "缺少必填字段";
  const std::string kUnknown = "未知字段，请检查拼写";
  const std::string kNotAllowed = "该 action 不支持此字段";
  const std::string kEvents = "events 必须为 1-64 个事件的对象（事件名 → 动作）";
  const std::vector<BadCase> cases = {
      {"array", [](json& d) { d = json::array(); }, "", "模板必须是 JSON 对象"},
      {"null", [](json& d) { d = nullptr; }, "", "模板必须是 JSON 对象"},
      {"upper case sorts first",
       [](json& d) {
         // Two unknown keys. The one reported is /Alpha, the first in sorted order, not zeta,
         // which the literal lists first.
         d = {{"zeta", 1}, {"Alpha", 1}};
       },
       "/Alpha", kUnknown},
      {"unknown before missing",
       [](json& d) {
         // A document with only an unknown key reports that key ahead of every missing required
         // field.
         d = {{"foo", 1}};
       },
       "/foo", kUnknown},
      {"version float", [](json& d) { d["schemaVersion"] = 1.0; }, "/schemaVersion",
       "schemaVersion 仅支持 1"},
      {"version text", [](json& d) { d["schemaVersion"] = "1"; }, "/schemaVersion",
       "schemaVersion 仅支持 1"},
      {"version 2", [](json& d) { d["schemaVersion"] = 2; }, "/schemaVersion",
       "schemaVersion 仅支持 1"},
      {"version null", [](json& d) { d["schemaVersion"] = nullptr; }, "/schemaVersion", kMissing},
      {"id missing", [](json& d) { d.erase("id"); }, "/id", kMissing},
      {"id builtin", [](json& d) { d["id"] = "codeg"; }, "/id",
       "id 不能使用内置来源 ID（codex、mallowen、zephrin-ide、codeg）"},
      {"id upper", [](json& d) { d["id"] = "Codex"; }, "/id", "id 必须匹配 [a-z][a-z0-9-]{0,63}"},
      {"id digit", [](json& d) { d["id"] = "1abc"; }, "/id", "id 必须匹配 [a-z][a-z0-9-]{0,63}"},
      {"id number", [](json& d) { d["id"] = 7; }, "/id", "id 必须匹配 [a-z][a-z0-9-]{0,63}"},
      {"id 65", [](json& d) { d["id"] = std::string(65, 'a'); }, "/id",
       "id 必须匹配 [a-z][a-z0-9-]{0,63}"},
      {"name empty", [](json& d) { d["name"] = ""; }, "/name",
       "name 必须为 1-120 字符的非空字符串"},
      {"name 121 chars", [](json& d) { d["name"] = repeat("名", 121); }, "/name",
       "name 必须为 1-120 字符的非空字符串"},
      {"name null", [](json& d) { d["name"] = nullptr; }, "/name", kMissing},
      {"transport", [](json& d) { d["transport"] = "http"; }, "/transport",
       "transport 仅支持 hook"},
      {"transport missing", [](json& d) { d.erase("transport"); }, "/transport", kMissing},
      {"mapping null", [](json& d) { d["mapping"] = nullptr; }, "/mapping", "mapping 必须为对象"},
      {"mapping unknown", [](json& d) { d["mapping"]["Event"] = "/x"; }, "/mapping/Event",
       kUnknown},
      {"event null", [](json& d) { d["mapping"]["event"] = nullptr; }, "/mapping/event", kMissing},
      {"both required missing", [](json& d) { d["mapping"] = json::object(); }, "/mapping/event",
       kMissing},
      {"session bad", [](json& d) { d["mapping"]["sessionId"] = "session"; }, "/mapping/sessionId",
       kPointer},
      {"round null", [](json& d) { d["mapping"]["roundId"] = nullptr; }, "/mapping/roundId",
       kPointer},
      {"title number", [](json& d) { d["mapping"]["title"] = 3; }, "/mapping/title", kPointer},
      {"events empty", [](json& d) { d["events"] = json::object(); }, "/events", kEvents},
      {"events 65", [](json& d) { d["events"] = events_of_size(65); }, "/events", kEvents},
      {"events array", [](json& d) { d["events"] = json::array(); }, "/events", kEvents},
      {"event name empty",
       [](json& d) {
         // An empty event name is reported at /events itself, not at a path below it.
         d["events"][""] = {{"action", "start"}};
       },
       "/events", "事件名必须为 1-200 字符的非空字符串"},
      {"event name 201",
       [](json& d) {
         // 201 three-byte characters fail while 200 pass in the limits test (600 bytes), so the
         // event-name limit counts characters.
         d["events"][repeat("事", 201)] = {{"action", "start"}};
       },
       "/events", "事件名必须为 1-200 字符的非空字符串"},
      {"rule not object", [](json& d) { d["events"]["ask"] = "wait"; }, "/events/ask",
       "事件配置必须为对象"},
      {"rule unknown", [](json& d) { d["events"]["ask"]["note"] = 1; }, "/events/ask/note",
       kUnknown},
      {"slash name numeric action",
       [](json& d) {
         // The name a/b goes into the path unescaped, giving /events/a/b/action rather than a~1b.
         // A non-string action gets its own message, not the list of allowed actions.
         d["events"]["a/b"] = {{"action", 1}};
       },
       "/events/a/b/action", "action 值无效"},
      {"action missing", [](json& d) { d["events"]["ask"] = json::object(); }, "/events/ask/action",
       kMissing},
      {"action Start", [](json& d) { d["events"]["begin"]["action"] = "Start"; },
       "/events/begin/action", "action 仅支持 start、wait、resume、finish、close"},
      {"wait status before reason",
       [](json& d) {
         // A wait rule with status and no reason reports status, so fields the action does not
         // allow are checked before its missing ones.
         d["events"]["ask"] = {{"action", "wait"}, {"status", "done"}};
       },
       "/events/ask/status", kNotAllowed},
      {"wait no reason", [](json& d) { d["events"]["ask"].erase("reason"); }, "/events/ask/reason",
       kMissing},
      {"wait bad reason", [](json& d) { d["events"]["ask"]["reason"] = "Input"; },
       "/events/ask/reason", "reason 仅支持 permission 或 input"},
      {"finish reason", [](json& d) { d["events"]["done"]["reason"] = nullptr; },
       "/events/done/reason", kNotAllowed},
      {"finish no status", [](json& d) { d["events"]["done"].erase("status"); },
       "/events/done/status", kMissing},
      {"finish bad status", [](json& d) { d["events"]["done"]["status"] = "aborted"; },
       "/events/done/status", "status 仅支持 done 或 error"},
      {"start null reason", [](json& d) { d["events"]["begin"]["reason"] = nullptr; },
       "/events/begin/reason", kNotAllowed},
      {"start status", [](json& d) { d["events"]["begin"]["status"] = "done"; },
       "/events/begin/status", kNotAllowed},
      {"events in name order",
       [](json& d) {
         // Both rules are bad, and /events/ask wins because events are checked in name order.
         d["events"]["ask"] = 1;
         d["events"]["begin"] = 1;
       },
       "/events/ask", "事件配置必须为对象"},
      {"ignore null", [](json& d) { d["ignoreIfPresent"] = nullptr; }, "/ignoreIfPresent",
       "ignoreIfPresent 必须为最多 16 项的 JSON Pointer 数组"},
      {"ignore 17", [](json& d) { d["ignoreIfPresent"] = std::vector<std::string>(17, "/x"); },
       "/ignoreIfPresent", "ignoreIfPresent 必须为最多 16 项的 JSON Pointer 数组"},
      {"ignore third bad",
       [](json& d) {
         // Only the third item is bad, and the path carries its array index, 2.
         d["ignoreIfPresent"] = {"/a", "/b", "c"};
       },
       "/ignoreIfPresent/2", kPointer},
  };
  // Each case starts from a fresh baseline, so changes never add up across cases.
  for (const BadCase& c : cases) {
    json document = valid_document();
    c.change(document);
    auto parsed = parse_template(document);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().path, c.path) << c.name;
    EXPECT_EQ(parsed.error().message, c.message) << c.name;
  }
}

// Every limit is passed exactly: 120 name characters, 64 events made of 63 plus one 200-character
// name, and 16 ignore pointers, each one short of a failing case. An absent optional mapping such
// as cwd reads as an empty optional.
TEST(CustomTemplateTest, AcceptsTheLimitsAndReadsEveryField) {
  json document = valid_document();
  document["name"] = repeat("名", 120);  // 360 bytes
  document["events"] = events_of_size(63);
  document["events"][repeat("事", 200)] = {{"action", "close"}};
  document["ignoreIfPresent"] = std::vector<std::string>(16, "/x");
  auto parsed = parse_template(document);
  ASSERT_TRUE(parsed) << parsed.error().path << " " << parsed.error().message;
  EXPECT_EQ(parsed->events.size(), 64u);
  EXPECT_EQ(parsed->ignore_if_present.size(), 16u);

  auto plain = parse_template(valid_document());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->id, "my-tool");
  EXPECT_EQ(plain->mapping.session_id, "/session/id");
  EXPECT_EQ(plain->mapping.round_id, "/turn");
  EXPECT_FALSE(plain->mapping.cwd);
  EXPECT_EQ(plain->events.at("ask").action, TemplateAction::kWait);
  EXPECT_EQ(plain->events.at("ask").reason, WaitReason::kInput);

  // A name of only spaces is accepted and kept as is: the non-empty rule looks at length, not
  // trimmed content.
  json blank_name = valid_document();
  blank_name["name"] = "   ";
  ASSERT_TRUE(parse_template(blank_name));
  EXPECT_EQ(parse_template(blank_name)->name, "   ");
}

// No valid template comes near 1 MiB (every text in it is bounded), so the
// size step is seen on a document that fails at a later step.
TEST(CustomTemplateTest, SizeLimitCountsTheCompactForm) {
  // 1048576 bytes is 1 MiB. The unknown key zz is first set empty to measure the compact size S,
  // then filled with 1048576 - S x characters, which need no escaping, to land exactly on the
  // limit. That document fails later at /zz, so equal size passes; one more byte fails with an
  // empty path before any field check.
  constexpr size_t kLimit = 1048576;
  json document = valid_document();
  document["zz"] = "";
  const size_t room = kLimit - dump_compact(document).size();
  document["zz"] = std::string(room, 'x');
  ASSERT_EQ(dump_compact(document).size(), kLimit);
  auto at_limit = parse_template(document);
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().path, "/zz") << "exactly 1 MiB passes the size step";

  document["zz"] = std::string(room + 1, 'x');
  auto over = parse_template(document);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().path, "");
  EXPECT_EQ(over.error().message, "模板超过 1 MiB 上限");
}

// Adds the optional mappings, each remaining action and escaped pointers. Writing back must give a
// document json_equal to the input, and parsing that again must give an equal template.
TEST(CustomTemplateTest, RoundTripsThroughItsDocument) {
  json document = valid_document();
  document["mapping"]["cwd"] = "/cwd";
  document["mapping"]["timestamp"] = "/ts";
  document["events"]["fail"] = {{"action", "finish"}, {"status", "error"}};
  document["events"]["perm"] = {{"action", "wait"}, {"reason", "permission"}};
  document["events"]["go"] = {{"action", "resume"}};
  document["events"]["bye"] = {{"action", "close"}};
  document["ignoreIfPresent"] = {"/a~1b", "/0"};
  auto parsed = parse_template(document);
  ASSERT_TRUE(parsed);
  const json written = template_to_json(*parsed);
  EXPECT_TRUE(json_equal(written, document)) << dump_compact(written);
  auto again = parse_template(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *parsed);

  // An empty ignoreIfPresent parses, but it is left out when written, so this input does not
  // round-trip exactly.
  json empty_ignore = valid_document();
  empty_ignore["ignoreIfPresent"] = json::array();
  auto without = parse_template(empty_ignore);
  ASSERT_TRUE(without);
  EXPECT_FALSE(template_to_json(*without).contains("ignoreIfPresent"));
}

// Capabilities are the distinct labels, sorted, so finish:done appears once for b and c.
// event_labels keeps one pair per event in name order.
TEST(CustomTemplateTest, LabelsAndCapabilities) {
  json document = valid_document();
  document["events"] = {{"a", {{"action", "start"}}},
                        {"b", {{"action", "finish"}, {"status", "done"}}},
                        {"c", {{"action", "finish"}, {"status", "done"}}},
                        {"d", {{"action", "wait"}, {"reason", "input"}}}};
  auto parsed = parse_template(document);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(template_capabilities(*parsed),
            (std::vector<std::string>{"finish:done", "start", "wait:input"}));
  using Labels = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(
      event_labels(*parsed),
      (Labels{{"a", "start"}, {"b", "finish:done"}, {"c", "finish:done"}, {"d", "wait:input"}}));
  // action_label adds the reason only for wait and the status only for finish, ignoring the other
  // field; resume with any reason or status is just resume.
  EXPECT_EQ(action_label({TemplateAction::kWait, WaitReason::kPermission, FinishStatus::kDone}),
            "wait:permission");
  EXPECT_EQ(action_label({TemplateAction::kFinish, WaitReason::kPermission, FinishStatus::kError}),
            "finish:error");
  EXPECT_EQ(action_label({TemplateAction::kResume, WaitReason::kInput, FinishStatus::kError}),
            "resume");
}

}  // namespace
