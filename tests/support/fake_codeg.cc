/*
 * Serves the fake's command API from a mutex-guarded state and writes a Codeg-shaped SQLite
 * database for the adapter to read. Each `POST /api/<command>` that reaches the stream's shared
 * listener goes through `answer`. It records the call, wakes `wait_for_command` and runs the
 * observer outside the lock, then answers from an override, the token check or the state. The
 * setters, the readers and `answer` all take `mu_`, so the test thread and the server thread can
 * share the state. `CodegDatabase` creates its three tables at construction, and `exec` turns any
 * SQL error into a test failure rather than an exception.
 */
#include "support/fake_codeg.h"

#include <sqlite3.h>

#include <chrono>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

namespace {

constexpr std::string_view kApiPrefix = "/api/";

// Every reply built from the state has status 200 and the compact JSON text; a setter's reply is
// the text of null.
FakeReply json_reply(const json& value) { return FakeReply{200, dump_compact(value)}; }

}  // namespace

// The stream owns the listener, so the web handler is handed to it. `stream_` is declared last, so
// it starts taking requests only once the state members exist.
FakeCodeg::FakeCodeg(std::string token)
    : token_(std::move(token)),
      stream_([this](const RecordedRequest& request) { return answer(request); }) {}

void FakeCodeg::set_webhooks(json list) {
  std::lock_guard lock(mu_);
  webhooks_ = std::move(list);
}

json FakeCodeg::webhooks() const {
  std::lock_guard lock(mu_);
  return webhooks_;
}

void FakeCodeg::set_filter(json filter) {
  std::lock_guard lock(mu_);
  filter_ = std::move(filter);
}

json FakeCodeg::filter() const {
  std::lock_guard lock(mu_);
  return filter_;
}

void FakeCodeg::set_channels(json channels) {
  std::lock_guard lock(mu_);
  channels_ = std::move(channels);
}

void FakeCodeg::set_connections(json connections) {
  std::lock_guard lock(mu_);
  connections_ = std::move(connections);
}

void FakeCodeg::set_snapshot(const std::string& connection_id, json snapshot) {
  std::lock_guard lock(mu_);
  snapshots_[connection_id] = std::move(snapshot);
}

void FakeCodeg::override_answer(const std::string& command, FakeReply reply) {
  std::lock_guard lock(mu_);
  overrides_[command] = std::move(reply);
}

void FakeCodeg::restore(const std::string& command) {
  std::lock_guard lock(mu_);
  overrides_.erase(command);
}

void FakeCodeg::on_call(std::function<void(const CodegCall&)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

std::vector<CodegCall> FakeCodeg::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeCodeg::commands() const {
  std::vector<std::string> names;
  for (const CodegCall& call : calls()) names.push_back(call.command);
  return names;
}

std::vector<CodegCall> FakeCodeg::calls_of(const std::string& command) const {
  std::vector<CodegCall> found;
  // Moves out of the copy that `calls()` returned under the lock, not out of `calls_`, so no lock
  // is held while filtering.
  for (CodegCall& call : calls())
    if (call.command == command) found.push_back(std::move(call));
  return found;
}

void FakeCodeg::clear_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// Leaves the token and the event stream as they are.
void FakeCodeg::reset() {
  std::lock_guard lock(mu_);
  webhooks_ = json::array();
  filter_ = nullptr;
  channels_ = json::array();
  connections_ = json::array();
  snapshots_.clear();
  overrides_.clear();
  observer_ = nullptr;
  calls_.clear();
}

// The predicate scans every recorded call, so a call that arrived before the wait also counts;
// call `clear_calls` first to wait for a new one.
bool FakeCodeg::wait_for_command(const std::string& command, int timeout_ms) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const CodegCall& call : calls_)
      if (call.command == command) return true;
    return false;
  });
}

FakeReply FakeCodeg::answer(const RecordedRequest& request) {
  if (request.method != "POST" || !request.path.starts_with(kApiPrefix))
    return FakeReply{404, ""};
  // The command is the path past `/api/`: `/api/get_chat_event_webhooks` gives
  // `get_chat_event_webhooks`. A body that does not parse is kept as null.
  CodegCall call{request.path.substr(kApiPrefix.size()),
                 parse_json(request.body).value_or(json(nullptr)),
                 request.header("Authorization")};
  // The observer is copied under the lock and called after it is released, so it may call this
  // fake's methods without deadlock. It still runs before the reply is chosen, so it can change
  // the state that the reply reads.
  std::function<void(const CodegCall&)> observer;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    observer = observer_;
  }
  cv_.notify_all();
  if (observer) observer(call);

  std::lock_guard lock(mu_);
  // Overrides come before the token check: an overridden command gets the same reply under any
  // Authorization and leaves the state untouched.
  if (auto it = overrides_.find(call.command); it != overrides_.end()) return it->second;
  // Anything but exactly "Bearer " plus the token is refused before the command is looked at, so
  // an unknown command with a wrong token gets 401, not 404.
  if (call.authorization != "Bearer " + token_) return FakeReply{401, R"({"error":"token"})"};
  const std::string& command = call.command;
  if (command == "get_chat_event_webhooks") return json_reply(webhooks_);
  if (command == "set_chat_event_webhooks") {
    // Stores whatever `json_member` yields for "webhooks", without checking its shape.
    webhooks_ = json_member(call.body, "webhooks");
    return json_reply(nullptr);
  }
  if (command == "get_chat_event_filter") return json_reply(filter_);
  if (command == "set_chat_event_filter") {
    filter_ = json_member(call.body, "filter");
    return json_reply(nullptr);
  }
  if (command == "list_chat_channels") return json_reply(channels_);
  if (command == "acp_list_connections") return json_reply(connections_);
  if (command == "acp_get_session_snapshot") {
    // A `connectionId` that is not a string falls through to the same 404 as an unknown id.
    const json& id = json_member(call.body, "connectionId");
    if (id.is_string()) {
      if (auto it = snapshots_.find(id.get<std::string>()); it != snapshots_.end())
        return json_reply(it->second);
    }
    return FakeReply{404, R"({"error":"no such connection"})"};
  }
  return FakeReply{404, R"({"error":"no such command"})"};
}

fs::path CodegDatabase::linux_path(const fs::path& home) {
  return home / ".local/share/codeg/codeg.db";
}

CodegDatabase::CodegDatabase(const fs::path& path, const std::string& table)
    : path_(path), table_(table) {
  // Lets the database go into a fresh home that has no `.local/share/codeg` yet.
  fs::create_directories(path.parent_path());
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK)
    throw std::runtime_error("cannot create the Codeg database");
  // Columns without a declared type keep every value as it was written.
  exec("CREATE TABLE app_metadata(key TEXT, value)");
  // The table name comes from the caller, so a test can use either spelling that the adapter
  // reads.
  exec("CREATE TABLE " + table +
       "(id INTEGER PRIMARY KEY, title, origin_cwd, cwd, workspace, agent_type, agent, "
       "external_id, folder_id, parent_id, kind)");
  exec("CREATE TABLE folder(id INTEGER PRIMARY KEY, path)");
}

CodegDatabase::~CodegDatabase() {
  release_lock();
  sqlite3_close(db_);
}

void CodegDatabase::exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (error ? error : "?");
    sqlite3_free(error);
  }
}

void CodegDatabase::set_web_service(std::optional<std::string> port,
                                    std::optional<std::string> token) {
  // Both rows go first, so passing only one value leaves the other row out. Each value is pasted
  // in as an SQL literal as given: `sql_text` output stores text, a bare number stores an integer.
  exec("DELETE FROM app_metadata");
  if (port) exec("INSERT INTO app_metadata VALUES('web_service_port', " + *port + ")");
  if (token) exec("INSERT INTO app_metadata VALUES('web_service_token', " + *token + ")");
}

void CodegDatabase::set_web_service(int port, const std::string& token) {
  // Both values are stored as quoted texts: port 8080 becomes '8080'.
  set_web_service(sql_text(std::to_string(port)), sql_text(token));
}

// Names and literals are pasted in as they are, in the map's key order. For example, id 7 with
// {title: "'x'"} runs `INSERT INTO conversation(id,title) VALUES(7,'x')`.
void CodegDatabase::add_conversation(int id, const std::map<std::string, std::string>& columns) {
  std::string names = "id";
  std::string values = std::to_string(id);
  for (const auto& [name, literal] : columns) {
    names += "," + name;
    values += "," + literal;
  }
  exec("INSERT INTO " + table_ + "(" + names + ") VALUES(" + values + ")");
}

void CodegDatabase::lock_exclusively() {
  // A second call while the lock is held does nothing.
  if (locker_) return;
  sqlite3_open(path_.c_str(), &locker_);
  char* error = nullptr;
  // A separate connection on the same file holds the exclusive lock until `release_lock` rolls the
  // transaction back.
  if (sqlite3_exec(locker_, "BEGIN EXCLUSIVE", nullptr, nullptr, &error) != SQLITE_OK) {
    ADD_FAILURE() << "BEGIN EXCLUSIVE: " << (error ? error : "?");
    sqlite3_free(error);
  }
}

void CodegDatabase::release_lock() {
  if (!locker_) return;
  // The rollback ends the exclusive transaction before the close. The destructor calls this, so
  // the lock never outlives the database object.
  sqlite3_exec(locker_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(locker_);
  locker_ = nullptr;
}

// Doubles each single quote and wraps the result: it's becomes 'it''s'.
std::string sql_text(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}
