/*
 * Table-driven tests pin down the JSON helpers in json_util.h: kind-aware equality, checked 64-bit
 * reads, member lookup that never inserts, compact dumping, strict parsing under a nesting cap,
 * and scans that work on raw text without building a value. Each test walks an array of cases and
 * labels failures with dump_compact output, so one bad row does not hide the rest. parse_json
 * serves as the reference: json_object_members must accept exactly the texts it accepts as
 * objects, and the integer scan only sees texts it parses. The helpers parsed, repeat and
 * nested_arrays build inputs that are too long or too deep to write out by hand.
 */
#include "json_util.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

// These are the edges of the two integer storages; kI64Max fits both, so rows built from it check
// that equal values in signed and unsigned storage compare equal.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Parsed text is how outside values arrive: "1" is stored unsigned, "-1"
// signed and "1.0" as a float, unlike the signed values C++ literals build.
json parsed(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  // A failed parse is recorded as a test failure, but a default json is still returned so the case
  // table keeps building and the remaining rows still run.
  return v.value_or(json());
}

// An n of zero or less gives an empty string.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// `depth` arrays nested inside each other.
std::string nested_arrays(int depth) { return repeat("[", depth) + repeat("]", depth); }

TEST(JsonEqual, NumbersOnlyEqualTheirOwnKindAndContainersCompareDeeply) {
  struct Case {
    json a;
    json b;
    bool equal;
  };
  // The row pairing kI64Min with 1 << 63 has the same bit pattern on both sides but different
  // values, so equality must compare values and not raw bits.
  const Case cases[] = {
      // Integers of either storage are one kind.
      {json(1), parsed("1"), true},
      {json(int64_t{0}), json(uint64_t{0}), true},
      {json(kI64Max), json(static_cast<uint64_t>(kI64Max)), true},
      {json(-1), json(kU64Max), false},
      {json(kI64Min), json(uint64_t{1} << 63), false},
      {json(-1), parsed("-1"), true},
      {json(2), json(3), false},
      // Floats never equal integers, however whole they are.
      {json(1), json(1.0), false},
      {parsed("1"), parsed("1.0"), false},
      {json(0), json(-0.0), false},
      {parsed("1.0"), json(1.0), true},
      {json(1.5), json(2.5), false},
      // Other kinds never cross either.
      {json(true), json(1), false},
      {json(false), json(0), false},
      {json(nullptr), json(false), false},
      {json(nullptr), json(""), false},
      {json("1"), json(1), false},
      {json::object(), json::array(), false},
      {json(nullptr), json(nullptr), true},
      // Texts by their characters.
      {json("é"), json("é"), true},
      {json("a"), json("A"), false},
      {json("a"), json("a "), false},
      // Objects member by member, in any order of writing.
      {parsed(R"({"a":1,"b":[2]})"), parsed(R"({"b":[2],"a":1})"), true},
      {json{{"a", 1}}, parsed(R"({"a":1.0})"), false},
      {json{{"a", 1}}, json{{"b", 1}}, false},
      {json{{"a", 1}}, json{{"a", 1}, {"b", 2}}, false},
      {parsed(R"({"x":{"y":[1,{"z":"t"}]}})"), json{{"x", {{"y", {1, {{"z", "t"}}}}}}}, true},
      {parsed(R"({"x":{"y":[1,{"z":"t"}]}})"), json{{"x", {{"y", {1, {{"z", "u"}}}}}}}, false},
      // Arrays element by element, in order.
      {json{1, 2}, json{2, 1}, false},
      {json{1, 2}, json{1, 2, 3}, false},
      {json{1, "a"}, parsed(R"([1,"a"])"), true},
      {json{1, 2}, parsed("[1,2.0]"), false},
  };
  // Each pair is checked in both orders, because json_equal must give the same answer whichever
  // side holds the signed or the float value.
  for (const Case& c : cases) {
    std::string label = dump_compact(c.a) + " vs " + dump_compact(c.b);
    EXPECT_EQ(json_equal(c.a, c.b), c.equal) << label;
    EXPECT_EQ(json_equal(c.b, c.a), c.equal) << label << " (swapped)";
  }
}

TEST(JsonNumbers, CheckedReadersRefuseOtherKindsAndOutOfRangeValues) {
  struct Case {
    json value;
    std::optional<int64_t> i64;
    std::optional<uint64_t> u64;
  };
  // Rows trace the storage edges: 2^63-1 reads as both kinds, 2^63 and 2^64-1 read only as
  // unsigned, and 2^64 becomes a float that neither reader accepts.
  const Case cases[] = {
      {json(0), 0, 0u},
      {parsed("42"), 42, 42u},
      {json(-7), -7, std::nullopt},
      {parsed("-9223372036854775808"), kI64Min, std::nullopt},
      {parsed("9223372036854775807"), kI64Max, static_cast<uint64_t>(kI64Max)},
      {parsed("9223372036854775808"), std::nullopt, uint64_t{1} << 63},
      {parsed("18446744073709551615"), std::nullopt, kU64Max},
      // Past 2^64 the parser falls back to a float.
      {parsed("18446744073709551616"), std::nullopt, std::nullopt},
      {json(1.0), std::nullopt, std::nullopt},
      {parsed("1.0"), std::nullopt, std::nullopt},
      {parsed("1e3"), std::nullopt, std::nullopt},
      {json("5"), std::nullopt, std::nullopt},
      {json(true), std::nullopt, std::nullopt},
      {json(nullptr), std::nullopt, std::nullopt},
      {json{1}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Whole floats such as 1.0 and 1e3 are refused too, so both readers go by the stored kind and
    // not by whether the value happens to be whole.
    EXPECT_EQ(json_i64(c.value), c.i64) << dump_compact(c.value);
    EXPECT_EQ(json_u64(c.value), c.u64) << dump_compact(c.value);
  }
}

TEST(JsonMember, FindsPresentMembersAndReadsNullForEverythingElse) {
  const json doc = parsed(R"({"a":{"b":2},"n":null})");
  // Comparing addresses shows that json_member hands back a reference into doc itself, not a copy.
  EXPECT_EQ(&json_member(doc, "a"), &doc["a"]);
  EXPECT_EQ(&json_member(json_member(doc, "a"), "b"), &doc["a"]["b"]);

  const json not_objects[] = {json(nullptr), json::array({1}), json("a"), json(3)};
  // Null, array, text and number receivers all read as null instead of throwing.
  for (const json& v : not_objects) EXPECT_TRUE(json_member(v, "a").is_null()) << v.type_name();
  EXPECT_TRUE(json_member(doc, "missing").is_null());
  EXPECT_TRUE(json_member(doc, "n").is_null());
  EXPECT_TRUE(json_member(doc, "").is_null());
  // The size check catches any lookup path that would add "missing" or the empty key to the
  // object.
  EXPECT_EQ(doc.size(), 2u) << "lookups must not insert members";
}

TEST(DumpCompact, WritesStandardCompactTextWithSortedKeys) {
  struct Case {
    json value;
    std::string text;
  };
  // Keys come out in byte order, so "B" sorts before "a" and "b"; a whole float keeps its ".0" so
  // it reads back as a float, and the unsigned maximum is printed in full.
  const Case cases[] = {
      {json(nullptr), "null"},
      {json{{"b", 1}, {"a", {1, 2.5, true, nullptr}}, {"B", "x"}},
       R"({"B":"x","a":[1,2.5,true,null],"b":1})"},
      {json(1.0), "1.0"},
      {json(-0.5), "-0.5"},
      {parsed("18446744073709551615"), "18446744073709551615"},
      {json::object(), "{}"},
      {json::array(), "[]"},
      // Non-ASCII is written as it is; only what JSON requires is escaped.
      {json("é中😀"), "\"é中😀\""},
      {json("a\"b\\c\n\t\x01/"), R"("a\"b\\c\n\t\u0001/")"},
  };
  for (const Case& c : cases) EXPECT_EQ(dump_compact(c.value), c.text);
}

TEST(DumpCompact, InvalidUtf8BecomesReplacementCharactersInsteadOfThrowing) {
  struct Case {
    std::string raw;
    std::string written;  // the text between the quotes
  };
  // The overlong row expects two replacement characters, one for each of its two bytes, while a
  // truncated sequence yields a single one.
  const Case cases[] = {
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE4\xB8", "\xEF\xBF\xBD"},        // a character cut short at the end
      {"\xE4\xB8" "x", "\xEF\xBF\xBD" "x"},  // ... and in the middle
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong slash
      {"\x80", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    std::string text;
    // ASSERT_NO_THROW ends the iteration on a throw, since the checks after it would otherwise
    // compare a stale text.
    ASSERT_NO_THROW(text = dump_compact(json(c.raw)));
    EXPECT_EQ(text, "\"" + c.written + "\"");
    // Object keys go through the same writer.
    ASSERT_NO_THROW(text = dump_compact(json{{c.raw, 1}}));
    EXPECT_EQ(text, "{\"" + c.written + "\":1}");
    // What is written is valid JSON again.
    EXPECT_TRUE(parse_json(text).has_value());
  }
}

TEST(ParseJson, AcceptsExactlyOneValueOfValidUtf8) {
  struct Case {
    std::string text;
    std::optional<json> value;
  };
  // Rows with a NUL byte are built with explicit lengths so the NUL and whatever follows reach
  // parse_json; all three are refused. A pair of escaped surrogates must combine into one
  // character, while a lone one is refused.
  const Case cases[] = {
      {"12", json(12)},
      {" \n\t{\"a\" : [1, \"x\"]}\r\n ", json{{"a", {1, "x"}}}},
      {"\"\xC3\xA9\"", json("é")},
      {"\"\\u00e9\\ud83d\\ude00\"", json("é😀")},
      {"\xEF\xBB\xBF[1]", json{1}},  // a byte order mark is skipped
      {"null", json(nullptr)},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"{", std::nullopt},
      {"[1,]", std::nullopt},
      {"1 2", std::nullopt},
      {"{} x", std::nullopt},
      {"{'a':1}", std::nullopt},
      {"// note\n1", std::nullopt},
      {"NaN", std::nullopt},
      {"1e400", std::nullopt},
      {"\"\xFF\"", std::nullopt},
      {"\"\xE4\xB8\"", std::nullopt},
      {"\"\\ud800\"", std::nullopt},  // a lone surrogate
      {"\"a\nb\"", std::nullopt},     // raw control character in a text
      // The parser itself stops at a NUL byte and ignores the rest.
      {std::string("[1]\0", 4), std::nullopt},
      {std::string("{}\0{\"a\":1}", 10), std::nullopt},
      {std::string("\"a\0b\"", 5), std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<json> got;
    ASSERT_NO_THROW(got = parse_json(c.text)) << c.text;
    // Presence is compared first so that a row expecting a value never dereferences an empty
    // result.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.text;
    if (got) {
      // json_equal is the comparison here, so a row built as json(12) matches the unsigned value
      // the parser stores for "12".
      EXPECT_TRUE(json_equal(*got, *c.value)) << c.text << " -> " << dump_compact(*got);
    }
  }
}

TEST(ParseJson, NumbersKeepTheirKind) {
  EXPECT_TRUE(parsed("1").is_number_unsigned());
  EXPECT_TRUE(parsed("-1").is_number_integer());
  // Checked separately from is_number_integer so that a -1 stored as unsigned cannot pass this
  // test.
  EXPECT_FALSE(parsed("-1").is_number_unsigned());
  EXPECT_TRUE(parsed("1.0").is_number_float());
}

TEST(ParseJson, NestingDeeperThanTheCapIsNotJson) {
  // 1200 bracket characters sit inside one text; they count as characters and add no nesting.
  const std::string in_text = "\"" + repeat("[{", 600) + "\"";
  struct Case {
    std::string label;
    std::string text;
    bool parses;
  };
  // As an example, with a cap of 4 the object rows wrap {} in three {"a": levels, four in all, and
  // the mixed rows use (4 + 1) / 2 = 2 pairs of [{ for four levels, five with the extra outer
  // array.
  const std::vector<Case> cases = {
      {"arrays at the cap", nested_arrays(kMaxJsonDepth), true},
      {"arrays past the cap", nested_arrays(kMaxJsonDepth + 1), false},
      {"objects at the cap",
       repeat("{\"a\":", kMaxJsonDepth - 1) + "{}" + repeat("}", kMaxJsonDepth - 1), true},
      {"objects past the cap",
       repeat("{\"a\":", kMaxJsonDepth) + "{}" + repeat("}", kMaxJsonDepth), false},
      {"mixed at the cap",
       repeat("[{\"k\":", (kMaxJsonDepth + 1) / 2) + "1" + repeat("}]", (kMaxJsonDepth + 1) / 2),
       true},
      {"mixed one level deeper",
       "[" + repeat("[{\"k\":", (kMaxJsonDepth + 1) / 2) + "1" +
           repeat("}]", (kMaxJsonDepth + 1) / 2) + "]",
       false},
      // Brackets inside texts are characters, not nesting.
      {"brackets in a text", "[" + in_text + "]", true},
      {"brackets in a key", "{" + in_text + ":1}", true},
      {"brackets after an escaped quote",
       "[\"\\\"" + repeat("[", 600) + "\"]", true},
      // An escaped backslash ends the escape: the quote after it closes
      // the text, so the brackets that follow are nesting again.
      {"escaped backslash then the cap",
       "[\"\\\\\"," + nested_arrays(kMaxJsonDepth - 1) + "]", true},
      {"escaped backslash then past the cap",
       "[\"\\\\\"," + nested_arrays(kMaxJsonDepth) + "]", false},
      // Siblings do not add up.
      {"siblings", "[" + nested_arrays(kMaxJsonDepth - 1) + "," +
                       nested_arrays(kMaxJsonDepth - 1) + "]",
       true},
      {"hostile depth", nested_arrays(100000), false},
  };
  for (const Case& c : cases) {
    std::optional<json> got;
    // A throw here would end the test, so deep inputs must be refused by returning no value rather
    // than by an exception.
    ASSERT_NO_THROW(got = parse_json(c.text)) << c.label;
    EXPECT_EQ(got.has_value(), c.parses) << c.label;
    if (got) {
      // Dumping each accepted value confirms that a tree right at the cap can also be written back
      // out.
      EXPECT_FALSE(dump_compact(*got).empty()) << c.label;
    }
  }
}

// Read without building the object, the members must come out as the
// parsed object would hold them, and every text that parse_json refuses
// must be refused here too.
TEST(JsonObjectMembers, ReadsTopLevelMembersAsTheParsedObjectWouldHoldThem) {
  // No row has an "absent" member, so its slot always checks that a missing key reads as null.
  static constexpr std::array<std::string_view, 3> kKeys = {"id", "kind", "absent"};
  struct Case {
    std::string text;
    std::optional<std::vector<json>> expected;
  };
  // deep is exactly at the cap on its own, so inside an object it is one level over; its inner
  // slice drops one [ and one ] and fits again.
  const std::string deep = repeat("[", kMaxJsonDepth) + repeat("]", kMaxJsonDepth);
  const std::string too_deep = "[" + deep + "]";
  // With a repeated key the last occurrence is returned; nested objects named "id" are ignored
  // because only top-level members are read.
  const std::vector<Case> cases = {
      {R"({"id":"a","kind":7,"other":[1,{"id":"inner"}]})",
       std::vector<json>{"a", parsed("7"), nullptr}},
      {R"({"kind":{"id":"inner"},"id":[1,2]})",
       std::vector<json>{json::array(), json::object(), nullptr}},
      {R"({"id":"first","id":"last","kind":null})", std::vector<json>{"last", nullptr, nullptr}},
      {R"({"id":1.5,"kind":true})", std::vector<json>{parsed("1.5"), true, nullptr}},
      {R"({})", std::vector<json>{nullptr, nullptr, nullptr}},
      {R"({"id":"a","x":)" + deep + "}", std::nullopt},  // deep, counting the object
      {R"({"id":"a","x":)" + deep.substr(1, deep.size() - 2) + "}",
       std::vector<json>{"a", nullptr, nullptr}},
      {R"([{"id":"a"}])", std::nullopt},
      {R"("id")", std::nullopt},
      {"7", std::nullopt},
      {"", std::nullopt},
      {R"({"id":"a")", std::nullopt},
      {R"({"id":"a"} x)", std::nullopt},
      {std::string("{\"id\":\"a\"}\0", 11), std::nullopt},
      {"{\"id\":\"\xff\"}", std::nullopt},
      {"{\"x\":" + too_deep + "}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const std::optional<std::vector<json>> got = json_object_members(c.text, kKeys);
    // Acceptance must agree with parse_json exactly: members come back if and only if the text
    // parses and is an object.
    EXPECT_EQ(parse_json(c.text).has_value() && parse_json(c.text)->is_object(), got.has_value());
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    ASSERT_EQ(got->size(), kKeys.size());
    for (size_t i = 0; i < got->size(); ++i)
      EXPECT_TRUE(json_equal((*got)[i], (*c.expected)[i])) << kKeys[i] << ": " << (*got)[i];
  }
}

TEST(JsonNestingExceeds, CountsOnlyOpenBracketsOutsideTexts) {
  struct Case {
    std::string label;
    std::string text;
    int max_depth;
    bool exceeds;
  };
  // In the closers-before-openers row, four ] come before four [ against a limit of 3; if the
  // stray closers drove the count down to -4, the openers would only bring it back to 0 and never
  // exceed.
  const std::vector<Case> cases = {
      {"empty", "", 0, false},
      {"scalar at zero", "1", 0, false},
      {"one level at zero", "[]", 0, true},
      {"at the limit", nested_arrays(3), 3, false},
      {"past the limit", nested_arrays(4), 3, true},
      {"closed levels do not count", "[][][][]", 1, false},
      // Stray closers first must not buy extra depth afterwards.
      {"closers before openers", "]]]]" + repeat("[", 4), 3, true},
      {"unterminated text", "[\"[[[[[[", 1, false},
      {"text ends in a backslash", "[\"\\", 1, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json_nesting_exceeds(c.text, c.max_depth), c.exceeds) << c.label;
}

TEST(JsonIntegerBeyond64Bits, FindsIntegersTheParserWouldRound) {
  struct Case {
    std::string text;
    bool beyond;
  };
  // The limits are 2^64-1 for non-negative integers and -2^63 for negative ones, and one past
  // either is flagged; fractions and exponents make a number a float, which the scan leaves alone.
  const std::vector<Case> cases = {
      {"18446744073709551615", false},
      {"18446744073709551616", true},
      {"-9223372036854775808", false},
      {"-9223372036854775809", true},
      {"99999999999999999999", true},
      {R"({"a":[1,{"b":123456789012345678901234}]})", true},
      // Floats are floats to the parser as well; their digits are no integer.
      {"1.23456789012345678901234", false},
      {"123456789012345678901234.5", false},
      {"1e-123456789012345678901", false},
      {"-0.000000000000000000000001", false},
      // Digits inside texts, escaped quotes included, are no numbers.
      {R"(["123456789012345678901234"])", false},
      {R"({"k\"123456789012345678901234":1})", false},
      {R"(["\\",123456789012345678901234])", true},
      {"[true,false,null,0,-1]", false},
  };
  for (const Case& c : cases) {
    // Only texts the parser accepts are scanned, so these rows fix the scan's answers for valid
    // JSON alone.
    ASSERT_TRUE(parse_json(c.text)) << c.text;
    EXPECT_EQ(json_has_integer_beyond_64_bits(c.text), c.beyond) << c.text;
  }
}

TEST(JsonPointerGet, FollowsRfc6901AndNeverThrows) {
  const json doc = parsed(R"({
      "a": [10, {"b~c/d": true}],
      "": 1,
      "01": "key",
      "m~n": 2,
      "~1": 3,
      "s": "text"
  })");
  // Thirty nines overflow any 64-bit index, so parsing the index has to fail rather than wrap
  // around.
  const std::string big_index(30, '9');
  struct Case {
    std::string pointer;
    std::optional<json> value;
  };
  // "~1" decodes to "/" and "~0" to "~"; "/" selects the empty key; "-" names the position past
  // the end, which holds no value; an index with a leading zero, a sign or an exponent is not an
  // index.
  const Case cases[] = {
      {"", doc},
      {"/a/0", json(10)},
      {"/a/1/b~0c~1d", json(true)},
      {"/", json(1)},
      {"/01", json("key")},  // leading zeros only matter for array indices
      {"/m~0n", json(2)},
      {"/~01", json(3)},  // "~01" is "~1", not "/"
      {"/missing", std::nullopt},
      {"a", std::nullopt},
      {"/a/2", std::nullopt},
      {"/a/-", std::nullopt},
      {"/a/01", std::nullopt},
      {"/a/00", std::nullopt},
      {"/a/x", std::nullopt},
      {"/a/+1", std::nullopt},
      {"/a/ 1", std::nullopt},
      {"/a/1e0", std::nullopt},
      {"/a/", std::nullopt},
      {"/a/" + big_index, std::nullopt},
      {"/a/18446744073709551616", std::nullopt},
      {"/a/18446744073709551615", std::nullopt},
      {"/a/1/b~2c~1d", std::nullopt},
      {"/a/1/b~", std::nullopt},
      {"/a/0/x", std::nullopt},
      {"/s/0", std::nullopt},
      {"/a/0/", std::nullopt},
  };
  for (const Case& c : cases) {
    const json* got = nullptr;
    ASSERT_NO_THROW(got = json_pointer_get(doc, c.pointer)) << c.pointer;
    ASSERT_EQ(got != nullptr, c.value.has_value()) << c.pointer;
    if (got) {
      EXPECT_TRUE(json_equal(*got, *c.value)) << c.pointer;
    }
  }
  // The result is the value inside the document, not a copy.
  EXPECT_EQ(json_pointer_get(doc, "/a/1"), &doc["a"][1]);
  // The empty pointer refers to the whole document, and the address it returns is the document's
  // own address.
  EXPECT_EQ(json_pointer_get(doc, ""), &doc);
}

}  // namespace
