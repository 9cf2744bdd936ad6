/*
 * Tests the SQLite readers: query_json_rows conversion, open_readonly_database candidate handling,
 * lookup_codeg_conversation details, read_codeg_web_service and is_codeg_codex_delegate.
 * CodegDbTest extends LoadedHostTest, which provides host and home. It creates a CodegDatabase at
 * linux_path(home) on first use, with the conversation table name chosen by the test. Tests seed
 * rows through that object, then call functions that find the database through host settings, so
 * no connection is passed in. rows_of queries through a read-only connection of its own.
 */
#include "adapters/codeg_db.h"

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "adapters/host.h"
#include "json_util.h"
#include "support/fake_codeg.h"
#include "support/host_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

class CodegDbTest : public LoadedHostTest {
 protected:
  // The table name only matters on the call that creates db; tests that switch tables reset db and
  // delete the file first.
  CodegDatabase& database(const std::string& table = "conversation") {
    if (!db) db = std::make_unique<CodegDatabase>(CodegDatabase::linux_path(home.path()), table);
    return *db;
  }
  // Folds the error string into a JSON string, so found and missing results compare as one json
  // value.
  json lookup(int id) {
    auto details = lookup_codeg_conversation(host, std::to_string(id));
    return details ? *details : json(details.error());
  }

  // Null until database() is first called; db->path() is used only after that.
  std::unique_ptr<CodegDatabase> db;
};

// Rows of a statement without parameters, through a connection of our own.
std::expected<std::vector<json>, std::string> rows_of(const fs::path& path,
                                                      const std::string& sql) {
  // open_readonly_database takes a list of candidates; here there is one.
  auto db = open_readonly_database({path});
  if (!db) return std::unexpected(db.error());
  return query_json_rows(db->get(), sql);
}

TEST_F(CodegDbTest, RowsConvertEveryStorageClass) {
  database().exec("CREATE TABLE t(a, b, c, d, e, f)");
  // 9e999 overflows to an infinite REAL, and x'61ff62' is a BLOB whose 0xff byte is not valid
  // UTF-8.
  database().exec("INSERT INTO t VALUES(NULL, -7, 1.5, 9e999, 'text', x'61ff62')");
  // e AS b repeats the key b, which is why -7 is checked with a second query below.
  auto rows = rows_of(db->path(), "SELECT a, b, c, d, e, f, e AS b FROM t");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  // A later column of the same name wins; an infinite REAL is no JSON
  // number; bytes that are no UTF-8 become U+FFFD.
  const json expected = {{"a", nullptr}, {"b", "text"}, {"c", 1.5}, {"d", nullptr},
                         {"e", "text"},  {"f", "a\xEF\xBF\xBD" "b"}};
  EXPECT_TRUE(json_equal((*rows)[0], expected)) << dump_compact((*rows)[0]);
  auto integer = rows_of(db->path(), "SELECT b FROM t");
  ASSERT_TRUE(integer);
  EXPECT_TRUE(json_equal((*integer)[0]["b"], json(-7)));
}

TEST_F(CodegDbTest, QueryMessages) {
  database();
  struct Case {
    const char* sql;
    const char* message;
  };
  // The cases give the three failure messages in order: an unknown table fails at prepare as a
  // schema mismatch, a statement with a parameter is refused as a query failure, and abs of the
  // smallest 64-bit integer raises SQLite's integer-overflow error only when stepped.
  for (const Case& c : std::vector<Case>{
           {"SELECT nothing FROM nowhere", "数据库结构不兼容"},
           {"SELECT ?1", "无法查询数据库"},
           // Fails only while stepping.
           {"SELECT abs(-9223372036854775808)", "无法读取数据库行"},
       }) {
    auto rows = rows_of(db->path(), c.sql);
    ASSERT_FALSE(rows) << c.sql;
    EXPECT_EQ(rows.error(), c.message) << c.sql;
  }
}

TEST_F(CodegDbTest, OpensTheFirstCandidateThatOpensAndCreatesNothing) {
  const fs::path missing = home.path() / "missing/codeg.db";
  // A pipe in the database's place would hold the opening, and the
  // collector, for ever.
  const fs::path pipe = home.path() / "pipe.db";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The third candidate holds an embedded NUL, kept by the length 3; none of the three opens, and
  // the missing file and its directory are not created.
  auto none = open_readonly_database({missing, pipe, fs::path(std::string("a\0b", 3))});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "数据库不可读");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(missing.parent_path()));

  // Creates the real file, so the third candidate now opens after the first two fail in turn.
  database().exec("CREATE TABLE marker(x)");
  auto opened = open_readonly_database({missing, pipe, db->path()});
  ASSERT_TRUE(opened);
  EXPECT_TRUE(query_json_rows(opened->get(), "SELECT x FROM marker"));
  // The write fails because the connection was opened read-only.
  EXPECT_NE(sqlite3_exec(opened->get(), "INSERT INTO marker VALUES(1)", nullptr, nullptr, nullptr),
            SQLITE_OK)
      << "read-only";
}

TEST_F(CodegDbTest, ConversationDetailsAndTheirFallbacks) {
  for (const char* table : {"conversation", "conversations"}) {
    SCOPED_TRACE(table);
    // Drops the object and its file so database(table) builds a fresh schema under this table
    // name.
    db.reset();
    fs::remove(CodegDatabase::linux_path(home.path()));
    CodegDatabase& d = database(table);
    d.exec("INSERT INTO folder VALUES(4, '/folder/four')");
    // An empty origin_cwd falls through to cwd ahead of workspace, and an empty agent_type falls
    // through to agent.
    d.add_conversation(1, {{"origin_cwd", "''"}, {"cwd", "'/w'"}, {"workspace", "'/ws'"},
                           {"title", "'One'"}, {"agent_type", "''"}, {"agent", "'quillwright'"},
                           {"external_id", "'thr_1'"}, {"folder_id", "4"}});
    // With origin_cwd NULL and cwd empty the folder's path is used; the REAL title reads as null.
    d.add_conversation(2, {{"origin_cwd", "NULL"}, {"cwd", "''"}, {"folder_id", "4"},
                           {"agent_type", "'codex'"}, {"title", "2.5"}});
    // Folder 99 does not exist and the title is a BLOB, so cwd and title both read as null.
    d.add_conversation(3, {{"folder_id", "99"}, {"title", "x'00'"}});
    d.add_conversation(5, {{"kind", "'delegate'"}, {"workspace", "7"}});
    d.add_conversation(6, {{"parent_id", "1"}});
    d.add_conversation(8, {{"parent_id", "7"}, {"title", "'Sub'"}});
    d.add_conversation(9, {{"parent_id", "3"}});
    // sql_text quotes the string as a SQL literal. The parent title shown to child 11 is trimmed
    // with its inner whitespace collapsed, while 10's own title is kept.
    d.add_conversation(10, {{"title", sql_text("  Plan\n the   work  ")}});
    d.add_conversation(11, {{"parent_id", "10"}});

    EXPECT_TRUE(json_equal(lookup(1), json{{"cwd", "/w"},
                                           {"title", "One"},
                                           {"agentType", "quillwright"},
                                           {"externalId", "thr_1"},
                                           {"folderId", 4},
                                           {"isSubagent", false}}))
        << dump_compact(lookup(1));
    // No direct folder: the folder's path. REAL and BLOB titles read as null.
    EXPECT_TRUE(json_equal(lookup(2), json{{"cwd", "/folder/four"},
                                           {"title", nullptr},
                                           {"agentType", "codex"},
                                           {"externalId", nullptr},
                                           {"folderId", 4},
                                           {"isSubagent", false}}))
        << dump_compact(lookup(2));
    EXPECT_TRUE(lookup(3)["cwd"].is_null());
    EXPECT_TRUE(lookup(3)["title"].is_null());
    // A delegate without a parent is a subagent without a parent title;
    // a number is a usable working folder as stored.
    EXPECT_TRUE(json_equal(lookup(5)["isSubagent"], json(true)));
    EXPECT_FALSE(lookup(5).contains("parentTitle"));
    EXPECT_TRUE(json_equal(lookup(5)["cwd"], json(7)));
    EXPECT_EQ(lookup(6)["parentTitle"], "One");
    EXPECT_FALSE(lookup(8).contains("parentTitle")) << "no such parent";
    EXPECT_FALSE(lookup(9).contains("parentTitle")) << "the parent's title is no text";
    EXPECT_EQ(lookup(11)["parentTitle"], "Plan the work");
    EXPECT_EQ(lookup(10)["title"], "  Plan\n the   work  ") << "the own title stays as stored";
    EXPECT_EQ(lookup(404), json("Codeg 会话未找到"));
  }
}

TEST_F(CodegDbTest, LookupMessages) {
  // No database file exists yet, so the unreadable-database message comes first.
  EXPECT_EQ(lookup(1), json("数据库不可读"));
  database().exec("DROP TABLE conversation");
  EXPECT_EQ(lookup(1), json("Codeg 会话表不可读"));
  // A file that is no database opens, and fails at its first statement.
  db.reset();
  // A text file where the database is expected opens and then fails at its first statement, giving
  // the same table message as a dropped table.
  home.make_file(".local/share/codeg/codeg.db", "not a database, just text");
  EXPECT_EQ(lookup(1), json("Codeg 会话表不可读"));
}

// Only the values the details read count against the bound: a column
// nothing reads may hold any amount.
TEST_F(CodegDbTest, ValuesBeyondTheBoundAreNotRead) {
  // hex(zeroblob(9000000)) is 18,000,000 '0' characters, which replace turns into 'x'.
  // Conversation 1 with that title reads as not found, while conversation 3 succeeds because
  // nothing reads its content column.
  const std::string beyond = "replace(hex(zeroblob(9000000)), '0', 'x')";
  database().exec("ALTER TABLE conversation ADD COLUMN content");
  database().add_conversation(1, {{"title", beyond}});
  database().add_conversation(2, {{"title", "'fine'"}});
  database().add_conversation(3, {{"title", "'Talk'"}, {"cwd", "'/w'"}, {"content", beyond}});
  EXPECT_EQ(lookup(1), json("Codeg 会话未找到"));
  EXPECT_EQ(lookup(2)["title"], "fine");
  EXPECT_TRUE(json_equal(lookup(3), json{{"cwd", "/w"},
                                         {"title", "Talk"},
                                         {"agentType", nullptr},
                                         {"externalId", nullptr},
                                         {"folderId", nullptr},
                                         {"isSubagent", false}}))
      << dump_compact(lookup(3)).substr(0, 200);
}

TEST_F(CodegDbTest, WebServicePortAndToken) {
  struct Case {
    std::optional<std::string> port;  // SQL literal
    uint16_t expected;
  };
  // The cases show accepted ports are 1 to 65535, written as an INTEGER or as text with an
  // optional plus and leading zeros. Surrounding spaces, a lone plus, a REAL and a missing row all
  // give 3080.
  for (const Case& c : std::vector<Case>{
           {"'+8080'", 8080},
           {"'08080'", 8080},
           {"8080", 8080},  // an INTEGER
           {"'65535'", 65535},
           {"'0'", 3080},
           {"'-1'", 3080},
           {"'65536'", 3080},
           {"' 8080'", 3080},
           {"'8080 '", 3080},
           {"'+'", 3080},
           {"8080.0", 3080},
           {std::nullopt, 3080},
       }) {
    database().set_web_service(c.port, sql_text("tok"));
    auto service = read_codeg_web_service(host);
    ASSERT_TRUE(service) << c.port.value_or("none") << ": " << service.error();
    EXPECT_EQ(service->port, c.expected) << c.port.value_or("none");
    EXPECT_EQ(service->token, "tok");
  }
  // A missing, empty or NULL token each gives the same enable-the-service message.
  for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("''"),
                                           std::optional<std::string>("NULL")}) {
    database().set_web_service(sql_text("8080"), token);
    auto service = read_codeg_web_service(host);
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error(), "请启用 Codeg Web Service");
  }
  // The first row of a key counts.
  database().set_web_service(sql_text("1234"), sql_text("first"));
  // A second row for the same key is ignored; the first one read is used.
  database().exec("INSERT INTO app_metadata VALUES('web_service_token', 'second')");
  EXPECT_EQ(read_codeg_web_service(host)->token, "first");

  database().exec("DROP TABLE app_metadata");
  EXPECT_EQ(read_codeg_web_service(host).error(), "数据库结构不兼容");
}

TEST_F(CodegDbTest, ConfiguredPathIsTheOnlyCandidate) {
  database().set_web_service(4321, "tok");
  // A configured path replaces the default location, so the existing default database is not
  // found.
  host.settings["sources"]["codeg"]["path"] = "/nowhere/codeg.db";
  EXPECT_EQ(read_codeg_web_service(host).error(), "数据库不可读");
  host.settings["sources"]["codeg"]["path"] = db->path().string();
  EXPECT_EQ(read_codeg_web_service(host)->port, 4321);
}

TEST_F(CodegDbTest, ALockedDatabaseIsWaitedForBriefly) {
  database().set_web_service(4321, "tok");
  database().lock_exclusively();
  const auto start = Clock::now();
  auto service = read_codeg_web_service(host);
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(service);
  // The read waits at least about 140 ms for the exclusive lock and gives up before a second.
  EXPECT_GE(waited, std::chrono::milliseconds(140));
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
  database().release_lock();
  EXPECT_TRUE(read_codeg_web_service(host));
}

// A reader that left a statement or its connection open would keep its
// shared lock, and Codeg could not write.
TEST_F(CodegDbTest, ReadersLeaveNothingOpen) {
  database().set_web_service(4321, "tok");
  // The parent and folder rows make the lookup run its extra queries, so every reader statement is
  // exercised before the writer below.
  database().add_conversation(1, {{"parent_id", "2"}, {"origin_cwd", "NULL"}, {"folder_id", "1"}});
  database().add_conversation(2, {{"title", "'Parent'"}});
  ASSERT_TRUE(read_codeg_web_service(host));
  ASSERT_EQ(lookup(1)["parentTitle"], "Parent");
  ASSERT_FALSE(is_codeg_codex_delegate(host, "thr_x"));
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db->path().c_str(), &writer), SQLITE_OK);
  // BEGIN EXCLUSIVE cannot proceed while any reader still holds a shared lock, and this fresh
  // connection has no busy timeout, so it fails at once if something was left open.
  EXPECT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE; INSERT INTO folder VALUES(1, '/p'); COMMIT",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(writer);
}

TEST_F(CodegDbTest, CodexDelegateCheck) {
  CodegDatabase& d = database();
  d.add_conversation(1, {{"title", "'Main'"}});
  d.add_conversation(2, {{"parent_id", "1"}, {"agent_type", "'Codex'"}, {"external_id", "'abc'"}});
  d.add_conversation(3, {{"kind", "'delegate'"}, {"agent", "'CODEX'"}, {"external_id", "'thr_x'"}});
  d.add_conversation(4, {{"parent_id", "1"}, {"agent_type", "'codex-cli'"}, {"external_id", "'cli'"}});
  d.add_conversation(5, {{"agent_type", "'codex'"}, {"external_id", "'top'"}});
  d.add_conversation(6, {{"parent_id", "1"}, {"agent_type", "'codex'"}, {"external_id", "'thr_thr_y'"}});

  struct Case {
    const char* session_id;
    bool expected;
  };
  // The cases show the rule. The row must be a subagent, with a parent or kind 'delegate'.
  // agent_type or agent must equal codex case-insensitively, which excludes codex-cli. The session
  // id is looked up as given and with one thr_ prefix added or removed.
  for (const Case& c : std::vector<Case>{
           {"abc", true},
           {"thr_abc", true},   // looks for abc or thr_abc
           {"x", true},         // thr_x is stored
           {"thr_x", true},
           {"thr_thr_x", true}, // looks for thr_x or thr_thr_x
           {"thr_thr_y", true},
           {"thr_y", false},    // looks for y or thr_y only
           {"cli", false},      // codex-cli is no Codex
           {"top", false},      // not a subagent
           {"", false},
           {"unknown", false},
       }) {
    EXPECT_EQ(is_codeg_codex_delegate(host, c.session_id), c.expected) << c.session_id;
  }

  // Only while Codeg monitoring is wanted.
  host.integration_choices["codeg"] = false;
  EXPECT_FALSE(is_codeg_codex_delegate(host, "abc"));
  host.integration_choices["codeg"] = true;
  host.settings["sources"]["codeg"]["enabled"] = false;
  EXPECT_FALSE(is_codeg_codex_delegate(host, "abc"));
}

TEST_F(CodegDbTest, DelegateCheckNeedsAnIntegerId) {
  database().exec("DROP TABLE conversation");
  database().exec("CREATE TABLE conversations(id TEXT, parent_id, agent_type, external_id)");
  // id is stored as TEXT '7', so no row counts, although its other columns match.
  database().exec("INSERT INTO conversations VALUES('7', 1, 'codex', 'abc')");
  EXPECT_FALSE(is_codeg_codex_delegate(host, "abc"));
}

}  // namespace
