/*
 * Tests the on-disk store of custom integration templates. load_custom_store reads the JSON file
 * under the fixture's home into a CustomIntegrationStore. import_custom_template,
 * set_custom_enabled and remove_custom_integration change that store in memory and then rewrite
 * the file. A store loaded with a load_error refuses every change with that exact text and leaves
 * the file's bytes alone, and a failed write rolls the change in memory back. The helpers build
 * the store document and its entries, so expected file contents can be compared byte for byte with
 * dump_compact output.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "custom/store.h"
#include "custom/template.h"
#include "json_util.h"
#include "platform.h"
#include "support/home_fixture.h"

namespace {

// Store file name as handed to the fixture's write, read and exists helpers.
constexpr const char* kFile = "custom-integrations.json";

// A minimal document that parse_template accepts: schema 1, hook transport, the event and
// sessionId mappings, and one start event. The name defaults, so entries built from it differ only
// by id.
json template_document(const std::string& id, const std::string& name = "Tool") {
  return {{"schemaVersion", 1},
          {"id", id},
          {"name", name},
          {"transport", "hook"},
          {"mapping", {{"event", "/e"}, {"sessionId", "/s"}}},
          {"events", {{"go", {{"action", "start"}}}}}};
}

// Gives the in-memory template that imports use and that loaded entries are compared against.
IntegrationTemplate make_template(const std::string& id) {
  auto parsed = parse_template(template_document(id));
  EXPECT_TRUE(parsed);
  return *parsed;
}

// Wraps a templates object in the store file's top-level shape, version 1.
json store_document(json templates) {
  return {{"version", 1}, {"templates", std::move(templates)}};
}

// One store entry. enabled and importedAt are json so bad cases can put a string, float or other
// wrong type there. The template's id is the given id, so a key that differs from it can be
// tested.
json entry(const std::string& id, json enabled = true, json imported_at = 10) {
  return {{"enabled", std::move(enabled)},
          {"importedAt", std::move(imported_at)},
          {"template", template_document(id)}};
}

class CustomStoreTest : public ::testing::Test {
 protected:
  // Builds the whole load error for a bad file: a fixed prefix, the case's reason and the path
  // from custom_store_path for this home, so each expected message names the exact file left on
  // disk.
  std::string unusable(const std::string& reason) const {
    return "自定义接入配置不可用（" + reason + "）。已保留原文件，请修复或删除 " +
           custom_store_path(home.path()).string();
  }
  HomeFixture home;
};

// A missing file and a file holding only version 1 both load as empty stores without error.
TEST_F(CustomStoreTest, MissingFileAndBareVersionAreEmptyStores) {
  CustomIntegrationStore missing = load_custom_store(home.path());
  EXPECT_FALSE(missing.load_error);
  EXPECT_TRUE(missing.entries.empty());
  EXPECT_FALSE(home.exists(kFile)) << "loading writes nothing";

  home.write(kFile, R"({"version":1})");
  CustomIntegrationStore bare = load_custom_store(home.path());
  EXPECT_FALSE(bare.load_error) << *bare.load_error;
  EXPECT_TRUE(bare.entries.empty());
}

// Each case writes a malformed file and expects its exact reason. The reasons show the loader's
// order: JSON syntax, then top-level shape, then unknown top-level fields before the version, then
// templates, then each entry's fields, its template and the key-to-id match.
TEST_F(CustomStoreTest, ABadFileIsKeptAsALoadErrorAndLeftUntouched) {
  json long_name = entry("a");
  // 121 characters, one past the 120 that the template tests accept.
  long_name["template"]["name"] = std::string(121, 'n');
  json extra = entry("a");
  extra["note"] = 1;
  json no_template = entry("a");
  no_template.erase("template");
  json null_template = entry("a");
  null_template["template"] = nullptr;
  struct Case {
    std::string content;
    std::string reason;
  };
  // 600 nested brackets and a key holding a raw 0xff byte fail as invalid JSON.
  // 9223372036854775808 is 2^63, one past the largest int64, so like 1.5 and "10" it counts as a
  // missing importedAt. That entry also lacks a template, yet importedAt is reported first. The
  // last case has a valid entry a beside a bad b: one bad entry fails the whole file, and no entry
  // loads.
  const std::vector<Case> cases = {
      {"not json", "不是有效 JSON"},
      {std::string(600, '[') + std::string(600, ']'), "不是有效 JSON"},
      {"{\"version\":1,\"templates\":{\"a\xff\":1}}", "不是有效 JSON"},
      {"[]", "顶层必须是对象"},
      {R"({"version":2,"Templates":{}})", "未知字段 Templates"},
      {R"({})", "存储版本无效"},
      {R"({"version":1.0})", "存储版本无效"},
      {R"({"version":"1"})", "存储版本无效"},
      {R"({"version":2})", "存储版本无效"},
      {R"({"version":1,"templates":null})", "templates 必须是对象"},
      {dump_compact(store_document({{"a", 5}})), "a 配置无效"},
      {dump_compact(store_document({{"a", extra}})), "a 含有未知字段 note"},
      {dump_compact(store_document({{"a", entry("a", "true")}})), "a 缺少 enabled"},
      {dump_compact(store_document({{"a", entry("a", true, 1.5)}})), "a 缺少 importedAt"},
      {dump_compact(store_document({{"a", entry("a", true, "10")}})), "a 缺少 importedAt"},
      {R"({"version":1,"templates":{"a":{"enabled":true,"importedAt":9223372036854775808}}})",
       "a 缺少 importedAt"},
      {dump_compact(store_document({{"a", no_template}})), "a 缺少 template"},
      {dump_compact(store_document({{"a", null_template}})), "a 模板无效：模板必须是 JSON 对象"},
      {dump_compact(store_document({{"a", long_name}})),
       "a 模板无效：/namename 必须为 1-120 字符的非空字符串"},
      {dump_compact(store_document({{"a", entry("b")}})), "a 与模板 id 不一致"},
      {dump_compact(store_document({{"a", entry("a")}, {"b", 1}})), "b 配置无效"},
  };
  // SCOPED_TRACE shows only the first 120 characters, so the 1200-byte case stays readable in
  // failures.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 120));
    home.write(kFile, c.content);
    CustomIntegrationStore store = load_custom_store(home.path());
    ASSERT_TRUE(store.load_error);
    EXPECT_EQ(*store.load_error, unusable(c.reason));
    EXPECT_TRUE(store.entries.empty());

    // Every change is refused with the whole load error; the file stays.
    EXPECT_EQ(import_custom_template(store, make_template("new"), 1).error(), *store.load_error);
    EXPECT_EQ(set_custom_enabled(store, "a", false).error(), *store.load_error);
    EXPECT_EQ(remove_custom_integration(store, "a").error(), *store.load_error);
    // Even after three refused changes, the file's bytes are exactly what the case wrote.
    EXPECT_EQ(home.read(kFile), c.content);
  }
}

// A directory at the store path makes the read itself fail. This gives a different prefix with the
// system text for EISDIR rather than the unusable message, so read failures and content failures
// stay apart.
TEST_F(CustomStoreTest, AnUnreadableFileIsReportedWithTheSystemText) {
  home.make_dir(".quorvane/custom-integrations.json");
  CustomIntegrationStore store = load_custom_store(home.path());
  ASSERT_TRUE(store.load_error);
  EXPECT_EQ(*store.load_error, "无法读取自定义接入配置：" + os_error_text(EISDIR));
}

// The file lists b before a, but entries yields a first, so entries is ordered by id. A negative
// importedAt and enabled false load as written.
TEST_F(CustomStoreTest, LoadsEntriesInIdOrder) {
  home.write(
      kFile,
      dump_compact(store_document({{"b", entry("b", false, -5)}, {"a", entry("a", true, 7)}})));
  CustomIntegrationStore store = load_custom_store(home.path());
  ASSERT_FALSE(store.load_error) << *store.load_error;
  ASSERT_EQ(store.entries.size(), 2u);
  EXPECT_EQ(store.entries.begin()->first, "a");
  EXPECT_EQ(store.entries.at("b").imported_at, -5);
  EXPECT_FALSE(store.entries.at("b").enabled);
  EXPECT_EQ(store.entries.at("a").integration_template, make_template("a"));
}

// Imports b then a and disables b. The file is then compared with a document listing a before b,
// so each save writes the whole store in id order in compact form.
TEST_F(CustomStoreTest, ChangesAreWrittenWholeAndSurviveAReload) {
  CustomIntegrationStore store = load_custom_store(home.path());
  ASSERT_TRUE(import_custom_template(store, make_template("b"), 20));
  ASSERT_TRUE(import_custom_template(store, make_template("a"), 10));
  ASSERT_TRUE(set_custom_enabled(store, "b", false));
  ASSERT_TRUE(set_custom_enabled(store, "b", false)) << "an unchanged flag still saves";
  EXPECT_EQ(
      home.read(kFile),
      dump_compact(store_document({{"a", entry("a", true, 10)}, {"b", entry("b", false, 20)}})));

  // A second import of an existing id is refused even with a new timestamp. An unknown id is an
  // error for set_custom_enabled, but removing one just returns false.
  EXPECT_EQ(import_custom_template(store, make_template("a"), 30).error(),
            "已存在 ID 为 a 的自定义来源，请先删除后再导入");
  EXPECT_EQ(set_custom_enabled(store, "zz", true).error(), "未知的自定义来源");
  EXPECT_EQ(remove_custom_integration(store, "zz"), false);

  CustomIntegrationStore reloaded = load_custom_store(home.path());
  ASSERT_FALSE(reloaded.load_error);
  ASSERT_EQ(reloaded.entries.size(), 2u);
  EXPECT_FALSE(reloaded.entries.at("b").enabled);
  EXPECT_EQ(reloaded.entries.at("a").imported_at, 10);

  // After removal the same id imports again. Its importedAt of 40 after a reload shows the old
  // entry's 10 is not kept.
  EXPECT_EQ(remove_custom_integration(reloaded, "a"), true);
  ASSERT_TRUE(import_custom_template(reloaded, make_template("a"), 40));
  EXPECT_EQ(load_custom_store(home.path()).entries.at("a").imported_at, 40);
}

// Removing an absent id from an empty store does not create the file.
TEST_F(CustomStoreTest, RemovingAnUnknownIdWritesNothing) {
  CustomIntegrationStore store = load_custom_store(home.path());
  EXPECT_EQ(remove_custom_integration(store, "a"), false);
  EXPECT_FALSE(home.exists(kFile));
}

// After one good import, store.home points at a new directory whose store path is a non-empty
// folder, so every later save fails. Each of the three changes then returns an error and memory
// stays as before: b not added, a still enabled, a still present with importedAt 10.
TEST_F(CustomStoreTest, AFailedWriteUndoesTheChangeInMemory) {
  CustomIntegrationStore store = load_custom_store(home.path());
  ASSERT_TRUE(import_custom_template(store, make_template("a"), 10));
  // A folder beside the file's name cannot be replaced by the rename.
  store.home = home.make_dir("blocked");
  home.make_dir("blocked/.quorvane/custom-integrations.json/inside");

  auto imported = import_custom_template(store, make_template("b"), 20);
  ASSERT_FALSE(imported);
  EXPECT_FALSE(imported.error().empty());
  EXPECT_FALSE(store.entries.contains("b"));

  ASSERT_FALSE(set_custom_enabled(store, "a", false));
  EXPECT_TRUE(store.entries.at("a").enabled);

  ASSERT_FALSE(remove_custom_integration(store, "a"));
  ASSERT_TRUE(store.entries.contains("a"));
  EXPECT_EQ(store.entries.at("a").imported_at, 10);
}

}  // namespace
