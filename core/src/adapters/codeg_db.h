// Read-only access to Codeg's SQLite database `codeg.db`: the details of one
// conversation, the credentials of Codeg's local web service, and whether a
// Codex thread is a subagent that Codeg drives. Every call opens its own
// connection and closes it before returning, so Codeg's writer is never
// held up by a read transaction of ours.
//
// Callers: the webhook handler, the subagent handling and the start-up
// alignment (conversation details); the registration, its status and the
// webhook handler (credentials); the hook router for Codex hooks (the
// delegate check). All on the collector thread.
#ifndef QUORVANE_CORE_ADAPTERS_CODEG_DB_H_
#define QUORVANE_CORE_ADAPTERS_CODEG_DB_H_

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "adapters/codeg_api.h"
#include "json_util.h"
#include "platform.h"

struct AdapterHost;
struct sqlite3;
struct sqlite3_stmt;

// Used while Codeg's metadata names no usable port.
constexpr uint16_t kCodegDefaultPort = 3080;

// How long a statement waits for Codeg's writer before it fails.
constexpr int kCodegBusyTimeoutMs = 150;

// An open connection; closed when dropped.
struct SqliteCloser {
  void operator()(sqlite3* db) const;
};
using SqliteConnection = std::unique_ptr<sqlite3, SqliteCloser>;

// The first candidate that opens read-only, or "数据库不可读". Read-only
// opening never creates a file; a file that is no database fails later, at
// its first statement.
[[nodiscard]] std::expected<SqliteConnection, std::string> open_readonly_database(
    const std::vector<fs::path>& candidates);

// Every row of a statement without parameters, each as `sqlite_row_to_json`.
// "数据库结构不兼容" (cannot be prepared), "无法查询数据库" (it has
// parameters), "无法读取数据库行" (a step fails).
[[nodiscard]] std::expected<std::vector<json>, std::string> query_json_rows(sqlite3* db,
                                                                            const std::string& sql);

// The current row keyed by column name (a later column of the same name
// wins): NULL -> null, INTEGER -> integer, REAL -> number (null when not
// finite), TEXT and BLOB -> text with invalid UTF-8 replaced by U+FFFD.
json sqlite_row_to_json(sqlite3_stmt* statement);

// `cwd`, `title`, `agentType`, `externalId`, `folderId`, `isSubagent` and,
// for a subagent with a titled parent, `parentTitle`. "数据库不可读",
// "Codeg 会话表不可读", "Codeg 会话未找到".
[[nodiscard]] std::expected<json, std::string> lookup_codeg_conversation(
    const AdapterHost& host, const std::string& conversation_id);

// Port (3080 when none is stored) and token from Codeg's `app_metadata`.
// "请启用 Codeg Web Service" when no token is stored.
[[nodiscard]] std::expected<CodegWebService, std::string> read_codeg_web_service(
    const AdapterHost& host);

// An agent type of exactly "codex" in any ASCII case (not "codex-cli").
bool is_codeg_codex_agent(const json& agent_type);

// True only while Codeg monitoring is wanted and the id (with or without
// one leading `thr_`) is the external id of a Codex subagent conversation
// in Codeg; every failure is false.
bool is_codeg_codex_delegate(const AdapterHost& host, const std::string& session_id);

#endif  // QUORVANE_CORE_ADAPTERS_CODEG_DB_H_
