/*
 * Table-driven tests fix the behaviour of the helpers in lib.h: turning JSON values into display
 * text, shallow merging, wall-clock milliseconds, unpacking JSON held inside texts, reading
 * questions and reply ids from tool payloads, shell quoting, UTF-8 cleaning, truncation and
 * trimming, and saturating subtraction. Local helpers build inputs: parsed parses and records any
 * failure, utf8 encodes a single code point, and kFffd holds the encoded replacement character.
 * kInvalidUtf8 is shared so that sanitize_utf8 and the JSON writer are held to the same
 * replacements. The round-trip quoting test starts a real shell through popen, so it needs one on
 * the path.
 */
#include "lib.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// This is the UTF-8 encoding of U+FFFD, which the cleaning helpers write in place of each invalid
// sequence.
const std::string kFffd = "\xEF\xBF\xBD";

json parsed(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json());
}

// The code point is written with the usual UTF-8 bit layout, one to four bytes chosen by its size.
// For example, 0xE9 becomes 0xC0 | 3 = 0xC3 followed by 0x80 | 0x29 = 0xA9. No range check is made
// on the input.
std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

TEST(ValueText, NullAndAbsentReadEmptyTextsThemselvesOthersCompactJson) {
  struct Case {
    json value;
    std::string text;
  };
  // Texts come back as their raw bytes, unquoted and unsanitized; every other kind is written as
  // compact JSON, so objects get sorted keys and a whole float keeps ".0".
  const Case cases[] = {
      {json(nullptr), ""},
      {json(""), ""},
      {json("abc é"), "abc é"},
      {json("{\"a\":1}"), "{\"a\":1}"},  // a text is never re-encoded
      {json(false), "false"},
      {json(true), "true"},
      {json(0), "0"},
      {parsed("12"), "12"},
      {json(-3), "-3"},
      {json(1.5), "1.5"},
      {json(2.0), "2.0"},
      {parsed(R"({"b":[1, null], "a":"x"})"), R"({"a":"x","b":[1,null]})"},
      {json::array(), "[]"},
      {json(std::string("a\xFF")), "a\xFF"},  // texts pass through untouched
  };
  for (const Case& c : cases) EXPECT_EQ(value_text(c.value), c.text) << dump_compact(c.value);

  // Missing members, null members and receivers that are not objects all read as the empty text.
  const json payload = parsed(R"({"id":7,"name":"n","none":null,"obj":{"k":1}})");
  EXPECT_EQ(member_text(payload, "id"), "7");
  EXPECT_EQ(member_text(payload, "name"), "n");
  EXPECT_EQ(member_text(payload, "none"), "");
  EXPECT_EQ(member_text(payload, "absent"), "");
  EXPECT_EQ(member_text(payload, "obj"), R"({"k":1})");
  EXPECT_EQ(member_text(json("text"), "id"), "");
  EXPECT_EQ(member_text(json::array({1}), "0"), "");
}

TEST(MergeObjects, ExtraKeysReplaceOnlyWhenBothAreObjects) {
  struct Case {
    json base;
    json extra;
    json merged;
  };
  // extra's top-level members are written over base only when both are objects; in every other
  // case base comes back unchanged, and a null in extra replaces a member rather than deleting it.
  const Case cases[] = {
      {json{{"a", 1}, {"b", 2}}, json{{"b", 3}}, json{{"a", 1}, {"b", 3}}},
      {json{{"a", 1}}, json{{"c", {{"d", 1}}}}, json{{"a", 1}, {"c", {{"d", 1}}}}},
      // Members are replaced whole, not merged deeply.
      {json{{"n", {{"x", 1}, {"y", 2}}}}, json{{"n", {{"x", 9}}}}, json{{"n", {{"x", 9}}}}},
      {json{{"a", 1}}, json{{"a", nullptr}}, json{{"a", nullptr}}},
      {json::object(), json{{"a", 1}}, json{{"a", 1}}},
      {json{{"a", 1}}, json::object(), json{{"a", 1}}},
      {json{{"a", 1}}, json("text"), json{{"a", 1}}},
      {json{{"a", 1}}, json::array({1}), json{{"a", 1}}},
      {json{{"a", 1}}, json(nullptr), json{{"a", 1}}},
      {json("text"), json{{"a", 1}}, json("text")},
      {json(nullptr), json{{"a", 1}}, json(nullptr)},
      {json::array({1}), json{{"a", 1}}, json::array({1})},
  };
  for (const Case& c : cases) {
    json got = merge_objects(c.base, c.extra);
    EXPECT_TRUE(json_equal(got, c.merged))
        << dump_compact(c.base) << " + " << dump_compact(c.extra) << " = " << dump_compact(got);
  }
}

TEST(NowMs, ReadsTheWallClockInMilliseconds) {
  using namespace std::chrono;
  auto ms = [] {
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  };
  // Reading the reference clock before and after now_ms brackets the result, so now_ms must read
  // the same wall clock, truncated to whole milliseconds.
  uint64_t before = ms();
  uint64_t now = now_ms();
  uint64_t after = ms();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  // A value counted in seconds would be a thousand times smaller and fall below this bound.
  EXPECT_GT(now, 1'600'000'000'000u);  // milliseconds, not seconds
}

TEST(ParseEmbeddedJson, TextsHoldingOneValueAreUnpackedEverythingElseCopied) {
  // The 600 arrays are well formed but too deep, so the row expects the text to stay as it is.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  struct Case {
    json value;
    json result;
  };
  // A text is replaced only when all of it, apart from white space, parses as one value; trailing
  // words, two values, an empty text and non-text values are returned unchanged.
  const Case cases[] = {
      {json("[1,\"a\"]"), json{1, "a"}},
      {json("  12\n"), parsed("12")},
      {json("\"inner\""), json("inner")},
      {json("{\"a\":{\"b\":null}}"), json{{"a", {{"b", nullptr}}}}},
      {json("not json"), json("not json")},
      {json(""), json("")},
      {json("1 2"), json("1 2")},
      {json("{\"a\":1} trailing"), json("{\"a\":1} trailing")},
      // A byte-order mark is no white space: such a text is no JSON text.
      {json("\xEF\xBB\xBF" "12"), json("\xEF\xBB\xBF" "12")},
      {json("\xEF\xBB\xBF" R"({"questions":[]})"), json("\xEF\xBB\xBF" R"({"questions":[]})")},
      // Too deep to be trusted stays a text instead of being unpacked.
      {json(deep), json(deep)},
      {json{{"k", "[1]"}}, json{{"k", "[1]"}}},  // only the value itself, not members
      {json(5), json(5)},
      {json(nullptr), json(nullptr)},
      {json::array({"[1]"}), json::array({"[1]"})},
  };
  for (const Case& c : cases) {
    json got = parse_embedded_json(c.value);
    EXPECT_TRUE(json_equal(got, c.result)) << dump_compact(c.value) << " -> " << dump_compact(got);
  }
}

TEST(ContentText, JoinsTheTextPartsOfAnArray) {
  struct Case {
    json value;
    std::string text;
  };
  // In the first row the empty text still takes part in the join, giving "a", "", "c" joined by
  // newlines, while the element without text and the bare string "b" are skipped. A plain text is
  // returned as it is.
  const Case cases[] = {
      {json{{{"text", "a"}}, {{"text", ""}}, {{"other", 1}}, "b", {{"text", "c"}}}, "a\n\nc"},
      {json("plain"), "plain"},
      {json(""), ""},
      {json{{{"text", 1}}, {{"text", nullptr}}, {{"text", {{"x", 1}}}}, {{"text", "only"}}}, "only"},
      {json{{{"text", "x"}}}, "x"},
      {json::array(), ""},
      {json{"a", "b"}, ""},
      {json{{"text", "not an array"}}, ""},
      {json(nullptr), ""},
      {json(3), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(content_text(c.value), c.text) << dump_compact(c.value);
}

TEST(ExtractQuestions, NormalisesQuestionsAndOptions) {
  struct Case {
    std::string label;
    json input;
    json questions;
  };
  // These lambdas build the normalised shape every question and option is expected to take.
  auto option = [](std::string label, std::string description) {
    return json{{"label", label}, {"description", description}};
  };
  auto question = [](std::string text, std::string header, json options) {
    return json{{"text", text}, {"header", header}, {"options", options}};
  };
  // The input may be an object or a text holding JSON. Question text comes from "question" when
  // that is a text, otherwise from "title", otherwise empty. A header or description of any kind
  // is rendered as text, so 7 becomes "7" and [1] becomes "[1]". A label must already be a text or
  // it is empty. Any non-object element still yields an empty question.
  const Case cases[] = {
      {"json text with mixed options",
       json(R"({"questions":[{"question":"Q","options":["yes",{"label":"no","description":3}]}]})"),
       json{question("Q", "", {option("yes", ""), option("no", "3")})}},
      {"question wins over title",
       json{{"questions", {{{"question", "q"}, {"title", "t"}, {"header", "H"}}}}},
       json{question("q", "H", json::array())}},
      {"title when question is no text",
       json{{"questions", {{{"question", 5}, {"title", "t"}, {"header", 7}}}}},
       json{question("t", "7", json::array())}},
      {"neither gives an empty text",
       json{{"questions", {{{"question", nullptr}, {"title", false}}}}},
       json{question("", "", json::array())}},
      {"elements that are not objects",
       json{{"questions", {"bare", 3, nullptr}}},
       json{question("", "", json::array()), question("", "", json::array()),
            question("", "", json::array())}},
      {"options that are not an array",
       json{{"questions", {{{"question", "q"}, {"options", "yes"}}}}},
       json{question("q", "", json::array())}},
      {"odd options",
       parsed(R"({"questions":[{"question":"q","options":)"
              R"([3,null,{"label":1,"description":"d"},{"description":[1]}]}]})"),
       json{question("q", "", {option("", ""), option("", ""), option("", "d"), option("", "[1]")})}},
      {"order is kept",
       json{{"questions", {{{"question", "1"}}, {{"question", "2"}}}}},
       json{question("1", "", json::array()), question("2", "", json::array())}},
      {"questions is a text", json{{"questions", "[]"}}, json::array()},
      {"questions is an object", json{{"questions", {{"question", "q"}}}}, json::array()},
      {"no questions member", json{{"other", 1}}, json::array()},
      {"text that is no JSON", json("questions"), json::array()},
      {"an array", json::array({{{"questions", json::array()}}}), json::array()},
      {"null", json(nullptr), json::array()},
  };
  for (const Case& c : cases) {
    json got = extract_questions(c.input);
    EXPECT_TRUE(json_equal(got, c.questions)) << c.label << ": " << dump_compact(got);
  }
}

TEST(QuestionSummary, JoinsNonEmptyQuestionTextsOrWaitsForInput) {
  struct Case {
    json input;
    std::string summary;
  };
  // Empty question texts are left out of the join; when none remain, the fixed waiting text is
  // returned. "title" counts as in extract_questions, but "header" does not.
  const Case cases[] = {
      {json{{"questions", {{{"question", "A?"}}, {{"title", ""}}, {{"title", "B?"}}}}}, "A?\nB?"},
      {json(R"({"questions":[{"question":"only"}]})"), "only"},
      {json{{"questions", "not an array"}}, "等待用户输入"},
      {json{{"questions", {{{"question", ""}}, {{"header", "h"}}}}}, "等待用户输入"},
      {json(nullptr), "等待用户输入"},
  };
  for (const Case& c : cases) EXPECT_EQ(question_summary(c.input), c.summary) << dump_compact(c.input);
}

TEST(IsQuestionTool, ComparesTheNameAfterTheLastDoubleUnderscoreAndDot) {
  struct Case {
    std::string name;
    bool question;
  };
  // The name is split at "__" while scanning from the left and also cut after the last "."; only
  // the final piece is compared. Four underscores give the pieces "a", "" and "AskUserQuestion",
  // which matches. A trailing separator leaves an empty piece, which matches nothing.
  const Case cases[] = {
      {"AskUserQuestion", true},
      {"RequestUserInput", true},
      {"ask_user_question", true},
      {"request_user_input", true},
      {"request_user_input_async", true},
      {"mcp__server__AskUserQuestion", true},
      {"functions.request_user_input", true},
      {"mcp__srv.tools.ask_user_question", true},
      {"a.b__RequestUserInput", true},
      {"__AskUserQuestion", true},
      {".AskUserQuestion", true},
      {"a___AskUserQuestion", false},  // split at "__" from the left: "_AskUserQuestion"
      {"a____AskUserQuestion", true},
      {"", false},
      {"askuserquestion", false},
      {"AskUserQuestions", false},
      {"request_user_input_asyncx", false},
      {"AskUserQuestion__", false},
      {"AskUserQuestion.x", false},
      {"AskUserQuestion__x", false},
      {"x_AskUserQuestion", false},
      {" AskUserQuestion", false},
      {"Bash", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_question_tool(c.name), c.question) << c.name;
}

TEST(QuestionItemId, SecondElementOfTheEmbeddedArray) {
  struct Case {
    json element;
    std::optional<std::string> id;
  };
  // questionItemId must be a text holding a JSON array whose second element is a non-empty text. A
  // byte order mark, a cut-off array or an actual array value instead of a text all give no id.
  const Case cases[] = {
      {json{{"questionItemId", R"(["call","item-1"])"}}, "item-1"},
      {json{{"questionItemId", R"(["call","x",3])"}}, "x"},
      {json{{"questionItemId", R"([1,"é"])"}}, "é"},
      {json{{"questionItemId", R"(["call"])"}}, std::nullopt},
      {json{{"questionItemId", R"(["call",""])"}}, std::nullopt},
      {json{{"questionItemId", R"(["call",2])"}}, std::nullopt},
      {json{{"questionItemId", R"({"a":"b"})"}}, std::nullopt},
      {json{{"questionItemId", R"(["call","x")"}}, std::nullopt},
      {json{{"questionItemId", "\xEF\xBB\xBF" R"(["call","x"])"}}, std::nullopt},
      {json{{"questionItemId", json{"call", "x"}}}, std::nullopt},  // must be a text
      {json{{"other", R"(["call","x"])"}}, std::nullopt},
      {json(R"(["call","x"])"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(question_item_id(c.element), c.id) << dump_compact(c.element);
}

TEST(ParseQuestionReply, ReadsIdsBetweenTheFirstAndLastBracket) {
  const std::string marker = "<send_user_message_question_reply>";
  // There are four elements: two have an id array with a second text, one has a one-element array,
  // and one is a bare text, so only "a" and "b" come out.
  const std::string items =
      R"([{"questionItemId":"[\"c\",\"a\"]"},{"questionItemId":"[\"c\"]"},)"
      R"("bare",{"questionItemId":"[\"c\",\"b\"]"}])";
  struct Case {
    std::string label;
    std::string prompt;
    std::vector<std::string> ids;
  };
  // The marker must appear somewhere in the prompt, but the array is always taken from the first [
  // to the last ] of the whole prompt, wherever the marker sits. A later bracket widens that slice
  // until it no longer parses, and then no ids are returned.
  const Case cases[] = {
      {"reply", marker + items + "</send_user_message_question_reply>", {"a", "b"}},
      {"array before the marker", "answers " + items + "\n" + marker, {"a", "b"}},
      {"no marker", items, {}},
      {"marker only", marker, {}},
      {"no closing bracket", marker + "[{\"questionItemId\":1}", {}},
      {"closing before opening", marker + "] text [", {}},
      {"malformed between the brackets", marker + "[{\"questionItemId\":}]", {}},
      // The last bracket of the whole prompt is the end, even past the array.
      {"more brackets after the array", marker + items + " see [note]", {}},
      {"empty array", marker + "[]", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_question_reply(c.prompt), c.ids) << c.label;
}

TEST(ShellSingleQuote, QuotesApostrophesAndReplacesInvalidUtf8) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  // For "a'b", the quote is closed before the apostrophe, an escaped apostrophe is inserted, and a
  // new quote is opened: 'a' then \' then 'b'.
  const Case cases[] = {
      {"a'b", "'a'\\''b'"},
      {"", "''"},
      {"'", "''\\'''"},
      {"/home/me/my tools/x", "'/home/me/my tools/x'"},
      {"é", "'é'"},
      {"a\xFF" "b", "'a" + kFffd + "b'"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_single_quote(c.arg), c.quoted) << c.arg;
}

// The quoted form must reach a real shell's command as the same bytes.
TEST(ShellSingleQuote, RoundTripsThroughAPosixShell) {
  const std::string args[] = {
      "plain",
      "",
      "it's",
      "''",
      "$HOME `id` $(id) \"q\" \\n \\",
      "line\nbreak\ttab",
      "*.json ~ ; | & < > #",
      "路径/名字 '空格'",
      "-n",
  };
  for (const std::string& arg : args) {
    // printf with a '%s' format writes its argument without a newline or escape processing, so the
    // output must equal arg byte for byte; "-n" comes after the format and is printed, not read as
    // an option.
    std::string command = "printf '%s' " + shell_single_quote(arg);
    std::FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    // pclose returns a wait status, which is decoded before the exit code is compared.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << arg;
    EXPECT_EQ(out, arg);
  }
}

// Invalid UTF-8 inputs and how each is written: one U+FFFD per invalid
// sequence (the longest start of a well-formed sequence counts as one).
struct InvalidUtf8 {
  std::string raw;
  std::string clean;
};
// A truncated start of a valid sequence becomes one replacement, and a complete sequence right
// after it survives. Overlong forms, surrogates and values past the top become one replacement per
// byte.
const InvalidUtf8 kInvalidUtf8[] = {
    {"\xFF", kFffd},
    {"a\x80" "b", "a" + kFffd + "b"},
    {"\xE4\xB8", kFffd},
    {"\xE4\xB8" "x", kFffd + "x"},
    {"\xF0\x9F\x98", kFffd},
    {"\xF0\x9F\x98\xF0\x9F\x98\x80", kFffd + "\xF0\x9F\x98\x80"},
    {"\xC0\xAF", kFffd + kFffd},                  // overlong
    {"\xE0\x80\x80", kFffd + kFffd + kFffd},      // overlong
    {"\xED\xA0\x80", kFffd + kFffd + kFffd},      // a surrogate
    {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // past U+10FFFF
    {"\xF8\x88\x80\x80\x80", kFffd + kFffd + kFffd + kFffd + kFffd},
    {"\xC3", kFffd},
    {"\xC3\xC3\xA9", kFffd + "é"},
};

TEST(SanitizeUtf8, KeepsValidTextAndReplacesEachInvalidSequence) {
  const std::string valid[] = {
      "",
      "plain ascii",
      "é中😀",
      utf8(0x7F) + utf8(0x80) + utf8(0x7FF) + utf8(0x800) + utf8(0xD7FF) + utf8(0xE000) +
          utf8(0xFFFF) + utf8(0x10000) + utf8(0x10FFFF),
      std::string("nul\0inside", 10),
  };
  for (const std::string& text : valid) EXPECT_EQ(sanitize_utf8(text), text) << text;
  for (const InvalidUtf8& c : kInvalidUtf8) {
    EXPECT_EQ(sanitize_utf8(c.raw), c.clean) << c.raw;
    // The JSON writer replaces the same sequences, so a text looks the same
    // whether it was cleaned first or written as it came.
    EXPECT_EQ(dump_compact(json(c.raw)), "\"" + c.clean + "\"") << c.raw;
  }
}

TEST(TruncateChars, KeepsTheFirstScalarValues) {
  struct Case {
    std::string text;
    size_t max;
    std::string kept;
  };
  // Counting is by scalar value, not by byte or visible character. In the last row, the truncated
  // "\xE4\xB8" counts as a single character, so a limit of 2 keeps it and "x".
  const Case cases[] = {
      {"héllo", 2, "hé"},
      {"héllo", 5, "héllo"},
      {"héllo", 99, "héllo"},
      {"abc", 0, ""},
      {"", 3, ""},
      {"中文字", 2, "中文"},
      {"😀a", 1, "😀"},
      {"a😀b", 2, "a😀"},
      // Combining marks are scalar values of their own.
      {"e\xCC\x81x", 1, "e"},
      // An invalid sequence counts as the one character it is written as.
      {"\xFF" "ab", 2, "\xFF" "a"},
      {"\xE4\xB8" "xy", 1, "\xE4\xB8"},
      {"\xE4\xB8" "xy", 2, "\xE4\xB8" "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(truncate_chars(c.text, c.max), c.kept) << c.text << " " << c.max;
}

TEST(TruncateBytes, NeverCutsInsideACharacter) {
  struct Case {
    std::string text;
    size_t max;
    std::string kept;
  };
  // For example, "a中b" with a limit of 4 keeps "a" (1 byte) and "中" (3 bytes); with "é\x80\x80"
  // and a limit of 3, "é" takes 2 bytes and one stray byte fills the third.
  const Case cases[] = {
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"aé", 2, "a"},
      {"aé", 3, "aé"},
      {"中", 1, ""},
      {"中", 2, ""},
      {"a中b", 4, "a中"},
      {"😀", 3, ""},
      {"a😀", 4, "a"},
      {"a😀", 5, "a😀"},
      // Stray continuation bytes are characters of their own (each written
      // as U+FFFD): they do not drag the cut back over valid text.
      {"ab\x80", 2, "ab"},
      {"é\x80\x80", 3, "é\x80"},
      {"\x80\x80\x80\x80\x80", 3, "\x80\x80\x80"},
      // A sequence cut short in the input is not split either.
      {"a\xE7\x95" "b", 2, "a"},
      {"a\xE7\x95" "b", 3, "a\xE7\x95"},
  };
  for (const Case& c : cases) EXPECT_EQ(truncate_bytes(c.text, c.max), c.kept) << c.text << " " << c.max;
}

TEST(TruncateBytes, EveryLimitGivesTheLongestPrefixOfWholeCharacters) {
  // Characters of 1, 2, 3, 4, 1 and 4 bytes put a boundary at every possible distance from the
  // limit.
  const std::string chars[] = {"a", utf8(0xE9), utf8(0x4E2D), utf8(0x1F600), "z", utf8(0x10FFFF)};
  std::string text;
  std::vector<size_t> boundaries = {0};
  for (const std::string& c : chars) {
    text += c;
    boundaries.push_back(text.size());
  }
  // The limit runs one past the text's length, so a limit beyond the end must return everything.
  for (size_t max = 0; max <= text.size() + 1; ++max) {
    size_t expected = 0;
    // The expected result ends at the last character boundary that is not past the limit.
    for (size_t b : boundaries)
      if (b <= max) expected = b;
    EXPECT_EQ(truncate_bytes(text, max), text.substr(0, expected)) << "limit " << max;
  }
}

TEST(TrimUnicode, StripsWhiteSpaceOfTheUnicodeSetAtBothEnds) {
  // These are White_Space code points of one-, two- and three-byte length, including the
  // separators in the 0x2000 range and the ideographic space.
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp : white) {
    std::string ws = utf8(cp);
    // The white space between "a" and "b" must survive, because only the two ends are stripped.
    EXPECT_EQ(trim_unicode(ws + ws + "a" + ws + "b" + ws), "a" + ws + "b") << std::hex << static_cast<uint32_t>(cp);
    EXPECT_EQ(trim_unicode(ws), "") << std::hex << static_cast<uint32_t>(cp);
  }
  // Look-alikes that are not White_Space stay.
  const char32_t not_white[] = {0x200B, 0xFEFF, 0x180E, 0x00AD, 0x3164};
  for (char32_t cp : not_white) {
    std::string c = utf8(cp);
    EXPECT_EQ(trim_unicode(" " + c + " "), c) << std::hex << static_cast<uint32_t>(cp);
  }
  struct Case {
    std::string text;
    std::string trimmed;
  };
  // Fragments are judged as decoded text, not by their single bytes: a lone 0xA0 or a truncated
  // three-byte start is kept even though it begins or ends a white-space character.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\r\n abc \r\n", "abc"},
      {"\xE3\x80\x80名字\xC2\xA0", "名字"},
      // Bytes that are no UTF-8 are not white space, even when they are a
      // fragment of one (0xA0 alone is not U+00A0).
      {" \xA0 ", "\xA0"},
      {"\xC2 ", "\xC2"},
      {" \xFF\t", "\xFF"},
      {"\xE3\x80 ", "\xE3\x80"},
      {" \x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode(c.text), c.trimmed) << c.text;
}

TEST(CollapseUnicodeSpace, OneBlankPerRunAndNoneAtTheEnds) {
  struct Case {
    std::string text;
    std::string collapsed;
  };
  // Each run of white space, in any mix of kinds, becomes one ASCII blank, and runs at either end
  // vanish.
  const std::vector<Case> cases = {
      {"  a \t\n b\u3000\u2003c  ", "a b c"},
      {"\u00a0\u2028", ""},
      {"", ""},
      {"a\u200bb", "a\u200bb"},  // a zero-width space is no white space
      {"a \xff  b", "a \xff b"},  // stray bytes stay
  };
  for (const Case& c : cases) EXPECT_EQ(collapse_unicode_space(c.text), c.collapsed) << c.text;
}

TEST(JsonTextHelpers, ExactTextsAndListsOfTexts) {
  // Only a text whose bytes match exactly counts; a trailing blank, an array holding the text, or
  // null compared with "" all fail.
  EXPECT_TRUE(is_json_text(json("codeg"), "codeg"));
  EXPECT_FALSE(is_json_text(json("codeg "), "codeg"));
  EXPECT_FALSE(is_json_text(json::array({"codeg"}), "codeg"));
  EXPECT_FALSE(is_json_text(json(nullptr), ""));
  // A list is returned only when every element is a text, and empty texts are kept; a single
  // non-text element or a non-array gives no list at all.
  EXPECT_EQ(json_string_list(json{"a", "", "b"}), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(json_string_list(json::array()), std::vector<std::string>{});
  EXPECT_FALSE(json_string_list(json{"a", 1}));
  EXPECT_FALSE(json_string_list(json("a")));
  EXPECT_FALSE(json_string_list(json(nullptr)));
}

TEST(SaturatingSub, ClampsAtTheSigned64BitExtremes) {
  struct Case {
    int64_t a;
    int64_t b;
    int64_t diff;
  };
  // -1 - kMin is exactly 2^63 - 1, so it fits without clamping; -2 - kMax would be -2^63 - 1 and
  // clamps to kMin; 0 - kMax is kMin + 1 and fits.
  const Case cases[] = {
      {5, 3, 2},
      {3, 5, -2},
      {0, 0, 0},
      {kMax, kMax, 0},
      {kMin, kMin, 0},
      {kMax, 0, kMax},
      {kMax, -1, kMax},
      {kMax, kMin, kMax},
      {0, kMin, kMax},
      {-1, kMin, kMax},  // exactly representable
      {-2, kMax, kMin},
      {kMin, 1, kMin},
      {kMin, kMax, kMin},
      {0, kMax, kMin + 1},
      {-1, kMax, kMin},
      {kMin + 1, 1, kMin},
  };
  for (const Case& c : cases) EXPECT_EQ(saturating_sub(c.a, c.b), c.diff) << c.a << " - " << c.b;
}

}  // namespace
