#include "adapters/codeg_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string_view>

#include "adapters/codeg.h"
#include "adapters/codeg_subagents.h"
#include "adapters/host.h"
#include "lib.h"
#include "platform.h"

namespace {

constexpr std::string_view kUnreadable = "数据库不可读";
constexpr std::string_view kIncompatible = "数据库结构不兼容";
constexpr std::string_view kNotQueryable = "无法查询数据库";
constexpr std::string_view kRowUnreadable = "无法读取数据库行";
constexpr std::string_view kTableUnreadable = "Codeg 会话表不可读";
constexpr std::string_view kNotFound = "Codeg 会话未找到";
constexpr std::string_view kEnableWebService = "请启用 Codeg Web Service";

// Codeg's database is another application's file: a value this long is no
// title, path or token, and reading it must not fill the service's memory.
// SQLite fails the step that would load a longer value.
constexpr int kMaxValueBytes = 16 << 20;

// The columns of a conversation that its details read. Only these are
// loaded: a column nothing reads (the conversation's content, say) may be
// far beyond kMaxValueBytes, and must neither fail the lookup nor be read.
constexpr std::array<std::string_view, 10> kConversationColumns = {
    "origin_cwd", "cwd",         "workspace", "title",     "agent_type",
    "agent",      "external_id", "folder_id", "parent_id", "kind"};

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
// Finalized when dropped: a statement left open keeps its read transaction
// and blocks Codeg's writer from checkpointing its log.
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

std::optional<Statement> prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()) + 1, &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK || !statement) return std::nullopt;
  return statement;
}

bool bind_text(sqlite3_stmt* statement, int index, const std::string& text) {
  return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8) == SQLITE_OK;
}

std::string column_bytes_as_text(sqlite3_stmt* statement, int column) {
  const void* bytes = sqlite3_column_type(statement, column) == SQLITE_BLOB
                          ? sqlite3_column_blob(statement, column)
                          : static_cast<const void*>(sqlite3_column_text(statement, column));
  const int size = sqlite3_column_bytes(statement, column);
  if (!bytes || size <= 0) return std::string();
  return sanitize_utf8(std::string_view(static_cast<const char*>(bytes), static_cast<size_t>(size)));
}

// The conversation row keeps only integers and texts: the details read no
// other kind, and a REAL or BLOB there is nothing the session could show.
json conversation_value(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER: return json(static_cast<int64_t>(sqlite3_column_int64(statement, column)));
    case SQLITE_TEXT: return json(column_bytes_as_text(statement, column));
    default: return json(nullptr);
  }
}

json conversation_row(sqlite3_stmt* statement) {
  json row = json::object();
  const int columns = sqlite3_column_count(statement);
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(statement, i);
    if (name) row[sanitize_utf8(name)] = conversation_value(statement, i);
  }
  return row;
}

// Column 0 of the first row when it is a text; no row, an error or any
// other kind gives nullopt.
std::optional<std::string> first_text(sqlite3_stmt* statement) {
  if (sqlite3_step(statement) != SQLITE_ROW) return std::nullopt;
  if (sqlite3_column_type(statement, 0) != SQLITE_TEXT) return std::nullopt;
  return column_bytes_as_text(statement, 0);
}

// The conversation's row as `SELECT *` of `table` would give it, but with
// only the columns the details read: those of `all_columns` (the prepared
// `SELECT *`, never run) named in kConversationColumns. A table with none
// of them still tells whether the row exists.
std::string conversation_query(sqlite3_stmt* all_columns, const std::string& table) {
  std::string query = "SELECT ";
  bool any = false;
  const int count = sqlite3_column_count(all_columns);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(all_columns, i);
    if (!name || std::ranges::find(kConversationColumns, name) == kConversationColumns.end())
      continue;
    if (any) query += ',';
    query += '"';
    query += name;
    query += '"';
    any = true;
  }
  if (!any) query += '1';
  query += " FROM ";
  query += table;
  query += " WHERE id=?1";
  return query;
}

// Codeg has named its table both ways; the probe is prepared, never run.
std::string conversation_table(sqlite3* db) {
  return prepare(db, "SELECT id FROM conversation LIMIT 0") ? "conversation" : "conversations";
}

// The first member, in `keys` order, that is not null and reads as a
// non-empty text; copied as stored. Null when there is none.
json first_filled(const json& row, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const json& v = json_member(row, key);
    if (!v.is_null() && !value_text(v).empty()) return v;
  }
  return json(nullptr);
}

json folder_path(sqlite3* db, const json& folder_id) {
  auto statement = prepare(db, "SELECT path FROM folder WHERE id=?1");
  if (!statement || !bind_text(statement->get(), 1, value_text(folder_id))) return json(nullptr);
  std::optional<std::string> path = first_text(statement->get());
  return path ? json(std::move(*path)) : json(nullptr);
}

// An optional leading `+`, then digits only, 1 to 65535.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// The first row whose `key` is exactly this text.
const json* metadata_row(const std::vector<json>& rows, std::string_view key) {
  for (const json& row : rows)
    if (is_json_text(json_member(row, "key"), key)) return &row;
  return nullptr;
}

}  // namespace

bool is_codeg_codex_agent(const json& agent_type) {
  return ascii_lower(value_text(agent_type)) == "codex";
}

void SqliteCloser::operator()(sqlite3* db) const { sqlite3_close(db); }

std::expected<SqliteConnection, std::string> open_readonly_database(
    const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    const std::string& path = candidate.native();
    // A path with a NUL byte has no C form.
    if (path.empty() || path.find('\0') != std::string::npos) continue;
    // SQLite would wait forever opening a pipe put in the database's place.
    if (!is_readable_regular_file(candidate)) continue;
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite hands out a handle even when opening fails; it must be closed.
    SqliteConnection db(raw);
    if (rc != SQLITE_OK || !db) continue;
    sqlite3_busy_timeout(db.get(), kCodegBusyTimeoutMs);
    sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, kMaxValueBytes);
    return db;
  }
  return fail(kUnreadable);
}

json sqlite_row_to_json(sqlite3_stmt* statement) {
  json row = json::object();
  const int columns = sqlite3_column_count(statement);
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(statement, i);
    if (!name) continue;
    json value;
    switch (sqlite3_column_type(statement, i)) {
      case SQLITE_INTEGER:
        value = static_cast<int64_t>(sqlite3_column_int64(statement, i));
        break;
      case SQLITE_FLOAT: {
        const double d = sqlite3_column_double(statement, i);
        value = std::isfinite(d) ? json(d) : json(nullptr);
        break;
      }
      case SQLITE_TEXT:
      case SQLITE_BLOB:
        value = column_bytes_as_text(statement, i);
        break;
      default:
        value = nullptr;
    }
    row[sanitize_utf8(name)] = std::move(value);
  }
  return row;
}

std::expected<std::vector<json>, std::string> query_json_rows(sqlite3* db,
                                                              const std::string& sql) {
  auto statement = prepare(db, sql);
  if (!statement) return fail(kIncompatible);
  if (sqlite3_bind_parameter_count(statement->get()) > 0) return fail(kNotQueryable);
  std::vector<json> rows;
  while (true) {
    const int rc = sqlite3_step(statement->get());
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) return fail(kRowUnreadable);
    rows.push_back(sqlite_row_to_json(statement->get()));
  }
}

std::expected<json, std::string> lookup_codeg_conversation(const AdapterHost& host,
                                                           const std::string& conversation_id) {
  auto db = open_readonly_database(host_source_roots(host, "codeg"));
  if (!db) return std::unexpected(db.error());
  const std::string table = conversation_table(db->get());

  json row;
  {
    auto all_columns = prepare(db->get(), "SELECT * FROM " + table + " WHERE id=?1");
    if (!all_columns) return fail(kTableUnreadable);
    auto statement = prepare(db->get(), conversation_query(all_columns->get(), table));
    if (!statement) return fail(kTableUnreadable);
    if (!bind_text(statement->get(), 1, conversation_id) ||
        sqlite3_step(statement->get()) != SQLITE_ROW)
      return fail(kNotFound);
    row = conversation_row(statement->get());
  }

  json details = json::object();
  json cwd = first_filled(row, {"origin_cwd", "cwd", "workspace"});
  if (cwd.is_null()) cwd = folder_path(db->get(), json_member(row, "folder_id"));
  details["cwd"] = std::move(cwd);
  details["title"] = json_member(row, "title");
  details["agentType"] = first_filled(row, {"agent_type", "agent"});
  details["externalId"] = json_member(row, "external_id");
  details["folderId"] = json_member(row, "folder_id");

  const json& parent_id = json_member(row, "parent_id");
  const bool is_subagent =
      !parent_id.is_null() || is_json_text(json_member(row, "kind"), "delegate");
  details["isSubagent"] = is_subagent;
  if (is_subagent && !parent_id.is_null()) {
    auto statement = prepare(db->get(), "SELECT title FROM " + table + " WHERE id=?1");
    if (!statement) return fail(kTableUnreadable);
    if (bind_text(statement->get(), 1, value_text(parent_id))) {
      std::optional<std::string> title = first_text(statement->get());
      if (title && !trim_unicode(*title).empty())
        details["parentTitle"] = normalize_codeg_title(*title);
    }
  }
  return details;
}

std::expected<CodegWebService, std::string> read_codeg_web_service(const AdapterHost& host) {
  auto db = open_readonly_database(host_source_roots(host, "codeg"));
  if (!db) return std::unexpected(db.error());
  auto rows = query_json_rows(
      db->get(),
      "SELECT key,value FROM app_metadata WHERE key IN ('web_service_port','web_service_token')");
  if (!rows) return std::unexpected(rows.error());

  CodegWebService service;
  service.port = kCodegDefaultPort;
  if (const json* row = metadata_row(*rows, "web_service_port")) {
    if (auto port = parse_port(value_text(json_member(*row, "value")))) service.port = *port;
  }
  if (const json* row = metadata_row(*rows, "web_service_token"))
    service.token = value_text(json_member(*row, "value"));
  if (service.token.empty()) return fail(kEnableWebService);
  return service;
}

bool is_codeg_codex_delegate(const AdapterHost& host, const std::string& session_id) {
  if (!codeg_monitoring_wanted(host) || session_id.empty()) return false;
  std::string conversation;
  {
    auto db = open_readonly_database(host_source_roots(host, "codeg"));
    if (!db) return false;
    const std::string table = conversation_table(db->get());
    const std::string id =
        std::string_view(session_id).starts_with("thr_") ? session_id.substr(4) : session_id;
    auto statement =
        prepare(db->get(), "SELECT id FROM " + table + " WHERE external_id IN (?1, ?2) LIMIT 1");
    if (!statement || !bind_text(statement->get(), 1, id) ||
        !bind_text(statement->get(), 2, "thr_" + id) ||
        sqlite3_step(statement->get()) != SQLITE_ROW ||
        sqlite3_column_type(statement->get(), 0) != SQLITE_INTEGER)
      return false;
    conversation = std::to_string(sqlite3_column_int64(statement->get(), 0));
  }
  auto details = lookup_codeg_conversation(host, conversation);
  if (!details) return false;
  return is_codeg_codex_agent(json_member(*details, "agentType")) &&
         is_json_true(json_member(*details, "isSubagent"));
}
