/*
 * Starts a `serve` child on a home directory and waits until the runtime file there names this
 * child's pid, then takes the port and token from that file. post sends to that port with the
 * bearer token. rpc, call and the poll helpers build on post, each adding one layer: rpc wraps a
 * command as JSON, and call turns the reply into a value or an error message. poll_until repeats
 * calls until a predicate holds or a deadline passes. snapshot_until and session_once_listed
 * narrow that predicate to the snapshot or to one session.
 */
#include "support/running_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "files.h"
#include "lib.h"

namespace {

using Clock = std::chrono::steady_clock;

// Start-up under the sanitizers, on a machine busy with other tests.
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kPollPause = std::chrono::milliseconds(50);

}  // namespace

RunningService::RunningService(const fs::path& home) : RunningService(home, {}) {}

RunningService::RunningService(
    const fs::path& home, std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  ProcessOptions options;
  options.args = {"serve", "--home", home.string()};
  options.env = std::move(env);
  options.timeout = std::chrono::minutes(5);
  process_ = std::make_unique<ChildProcess>(options);
  const fs::path runtime_file = home / ".quorvane" / "runtime-v1.json";
  // The loop also stops when the child exits; port_ then stays 0 and ready() is false. The pid
  // check skips a file left by an earlier process, and a port of 0 or none keeps the wait going.
  const auto deadline = Clock::now() + kStartLimit;
  while (Clock::now() < deadline && process_->running()) {
    if (auto text = read_file_if_exists(runtime_file); text && *text) {
      if (auto document = parse_json(**text);
          document && json_i64(json_member(*document, "pid")) == process_->pid()) {
        port_ = static_cast<int>(json_u64(json_member(*document, "port")).value_or(0));
        token_ = value_text(json_member(*document, "token"));
        if (port_ > 0) return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

HttpOutcome RunningService::post(const std::string& target, const std::string& body) {
  return http_request(port_, "POST", target, {{"Authorization", "Bearer " + token_}}, body);
}

// The body is {"command": ..., "payload": ...}; anything but a 200 whose body parses as JSON gives
// nullopt.
std::optional<json> RunningService::rpc(const std::string& command, const json& payload) {
  HttpOutcome reply = post("/rpc", dump_compact(json{{"command", command}, {"payload", payload}}));
  if (reply.status != 200) return std::nullopt;
  return parse_json(reply.body);
}

// An `error` member wins over `value` when a reply has both.
std::expected<json, std::string> RunningService::call(const std::string& command,
                                                      const json& payload) {
  std::optional<json> reply = rpc(command, payload);
  if (!reply) return std::unexpected(std::string("no /rpc reply"));
  if (reply->contains("error")) return std::unexpected(member_text(*reply, "error"));
  return json_member(*reply, "value");
}

// ready() is checked first, so nothing is sent to port 0.
bool RunningService::greet(const std::string& client) {
  return ready() && call("hello", {{"client", client}}).has_value();
}

json RunningService::poll(const std::string& client) {
  return call("poll", {{"client", client}}).value_or(json(nullptr));
}

// A failed poll leaves `last` as it was, so the result is the last value that arrived, or null
// when none did.
json RunningService::poll_until(const std::string& client,
                                const std::function<bool(const json&)>& done,
                                std::chrono::milliseconds limit) {
  json last;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (auto value = call("poll", {{"client", client}})) {
      last = std::move(*value);
      if (done(last)) break;
    }
    std::this_thread::sleep_for(kPollPause);
  }
  return last;
}

json RunningService::snapshot_until(const std::string& client,
                                    const std::function<bool(const json&)>& done) {
  // The predicate sees only the `snapshot` member, and the same member of the last value is
  // returned.
  return json_member(
      poll_until(client, [&](const json& value) { return done(json_member(value, "snapshot")); }),
      "snapshot");
}

// The session is looked up again in the final snapshot; it is null when the 30 s default limit
// passed without it.
json RunningService::session_once_listed(const std::string& client, const std::string& key) {
  return find_session(
      snapshot_until(client,
                     [&](const json& snapshot) { return !find_session(snapshot, key).is_null(); }),
      key);
}

void RunningService::crash() {
  process_->kill(SIGKILL);
  auto ended = process_->wait_for(std::chrono::seconds(10));
  // In a void function ASSERT_TRUE returns only from crash, not from the calling test.
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
}

// Returns a copy of the first session with a matching id; a missing or non-array `sessions` gives
// null.
json find_session(const json& snapshot, const std::string& key) {
  const json& sessions = json_member(snapshot, "sessions");
  if (!sessions.is_array()) return nullptr;
  for (const json& session : sessions)
    if (member_text(session, "id") == key) return session;
  return nullptr;
}
