// A real `serve` process on a test's home directory, spoken to over
// loopback HTTP like a desktop client would: it waits for the runtime file
// that this very process writes (a crashed predecessor leaves its own
// behind) and sends requests with its port and token.
#ifndef QUORVANE_TESTS_SUPPORT_RUNNING_SERVICE_H_
#define QUORVANE_TESTS_SUPPORT_RUNNING_SERVICE_H_

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json_util.h"
#include "platform.h"
#include "support/loopback_client.h"
#include "support/process.h"

class RunningService {
 public:
  // `options` beyond the command line and the time limit, which are set
  // here.
  explicit RunningService(const fs::path& home, ProcessOptions options = {});
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  // False when no runtime file of this process appeared in time (the
  // process may have ended; see process()).
  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  ChildProcess& process() { return *process_; }

  // POST with the service's bearer token and no other header of ours.
  HttpOutcome post(const std::string& target, const std::string& body);
  // An `/rpc` command: the reply's JSON (`value` or `error`), or nullopt
  // when the reply was no 200 with a JSON body.
  std::optional<json> rpc(const std::string& command, const json& payload);
  // The same as a result: the reply's `value`, or its `error` as the
  // message.
  std::expected<json, std::string> call(const std::string& command, const json& payload);

  // `hello` as the desktop client `client`, whose lease keeps the service
  // running. False when not ready or refused.
  bool greet(const std::string& client);
  // The `value` of a `poll` as `client` (null when the poll failed).
  json poll(const std::string& client);
  // Polls as `client` until the poll's value satisfies `done` or `limit`
  // passes; the last value seen either way (null when no poll succeeded).
  json poll_until(const std::string& client, const std::function<bool(const json&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The same for the poll's snapshot.
  json snapshot_until(const std::string& client, const std::function<bool(const json&)>& done);
  // The published session `key` once a poll's snapshot lists it; null when
  // none did in time.
  json session_once_listed(const std::string& client, const std::string& key);

  // SIGKILL: nothing of the service's own shutdown runs.
  void crash();

 private:
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  std::string token_;
};

// The published session whose `id` is `key` in a snapshot, or null.
json find_session(const json& snapshot, const std::string& key);

#endif  // QUORVANE_TESTS_SUPPORT_RUNNING_SERVICE_H_
