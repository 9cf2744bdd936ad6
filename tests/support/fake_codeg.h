// A fake Codeg for tests: its local web service on a loopback port, answering
// the seven commands the adapter sends from a state the test sets and reads
// (webhook list, event filter, chat channels, live connections, session
// snapshots), its event stream at `/ws/events` on the same port (driven by
// the test through `stream()`), and its SQLite database `codeg.db` as Codeg
// writes it.
//
// The web service records every command call in arrival order (requests
// that are no `POST /api/<command>` are answered 404 and not recorded) and
// checks the bearer token. A test can replace the answer of one command
// (a refusal, a body that is no JSON, an answer later than the caller's
// limit) and watch each call as it arrives.
#ifndef QUORVANE_TESTS_SUPPORT_FAKE_CODEG_H_
#define QUORVANE_TESTS_SUPPORT_FAKE_CODEG_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json_util.h"
#include "platform.h"
#include "support/fake_codeg_stream.h"
#include "support/fake_http_server.h"

struct sqlite3;

struct CodegCall {
  std::string command;
  json body;  // null when the body was no JSON
  std::string authorization;
};

class FakeCodeg {
 public:
  explicit FakeCodeg(std::string token = "codeg-token");
  FakeCodeg(const FakeCodeg&) = delete;
  FakeCodeg& operator=(const FakeCodeg&) = delete;

  int port() const { return stream_.port(); }
  const std::string& token() const { return token_; }
  // The event stream on the web service's port.
  FakeCodegStream& stream() { return stream_; }

  // Codeg's state; the setters of the web service change it like Codeg.
  void set_webhooks(json list);
  json webhooks() const;
  void set_filter(json filter);  // null: Codeg's default set
  json filter() const;
  void set_channels(json channels);
  void set_connections(json connections);
  // The reply of `acp_get_session_snapshot` for one connection; a
  // connection without one is answered 404.
  void set_snapshot(const std::string& connection_id, json snapshot);

  // Answers `command` with `reply` instead of from the state (which it
  // then does not change), until `restore` of that command.
  void override_answer(const std::string& command, FakeReply reply);
  void restore(const std::string& command);

  // Runs on the server's thread when a call arrives, before it is answered.
  void on_call(std::function<void(const CodegCall&)> observer);

  std::vector<CodegCall> calls() const;
  std::vector<std::string> commands() const;
  // The calls of one command, in order.
  std::vector<CodegCall> calls_of(const std::string& command) const;
  void clear_calls();
  // Codeg as it starts: empty lists, default filter, no override, no calls.
  void reset();
  bool wait_for_command(const std::string& command, int timeout_ms) const;

 private:
  FakeReply answer(const RecordedRequest& request);

  std::string token_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  json webhooks_ = json::array();
  json filter_ = nullptr;
  json channels_ = json::array();
  json connections_ = json::array();
  std::map<std::string, json> snapshots_;
  std::map<std::string, FakeReply> overrides_;
  std::function<void(const CodegCall&)> observer_;
  std::vector<CodegCall> calls_;
  FakeCodegStream stream_;  // last: its threads stop before the state goes
};

// Codeg's database as the adapter reads it: `app_metadata` (key, value), a
// conversation table named `conversation` or `conversations`, and `folder`.
class CodegDatabase {
 public:
  // Codeg's Linux location under a home folder.
  static fs::path linux_path(const fs::path& home);

  explicit CodegDatabase(const fs::path& path, const std::string& table = "conversation");
  ~CodegDatabase();
  CodegDatabase(const CodegDatabase&) = delete;
  CodegDatabase& operator=(const CodegDatabase&) = delete;

  const fs::path& path() const { return path_; }
  // Runs SQL; a failure fails the test.
  void exec(const std::string& sql);
  // Port and token rows as texts (an empty optional leaves the row out).
  void set_web_service(std::optional<std::string> port, std::optional<std::string> token);
  void set_web_service(int port, const std::string& token);
  // A conversation row; `columns` maps column names to SQL literals.
  void add_conversation(int id, const std::map<std::string, std::string>& columns);

  // A second connection that holds Codeg's write lock until released.
  void lock_exclusively();
  void release_lock();

 private:
  fs::path path_;
  std::string table_;
  sqlite3* db_ = nullptr;
  sqlite3* locker_ = nullptr;
};

// Quotes a text as an SQL literal.
std::string sql_text(const std::string& text);

#endif  // QUORVANE_TESTS_SUPPORT_FAKE_CODEG_H_
