// A real `serve` process on a test's home directory, spoken to over
// loopback HTTP like a desktop client would: it waits for the service's
// `runtime-v1.json` and sends requests with its port and token.
#ifndef QUORVANE_TESTS_SUPPORT_RUNNING_SERVICE_H_
#define QUORVANE_TESTS_SUPPORT_RUNNING_SERVICE_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "json_util.h"
#include "platform.h"
#include "support/loopback_client.h"
#include "support/process.h"

class RunningService {
 public:
  explicit RunningService(const fs::path& home);
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  // False when no runtime file appeared in time (the process may have
  // ended; see process()).
  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  ChildProcess& process() { return *process_; }

  // POST with the service's bearer token and no other header of ours.
  HttpOutcome post(const std::string& target, const std::string& body);
  // An `/rpc` command: the reply's JSON (`value` or `error`), or nullopt
  // when the reply was no 200 with a JSON body.
  std::optional<json> rpc(const std::string& command, const json& payload);

 private:
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  std::string token_;
};

#endif  // QUORVANE_TESTS_SUPPORT_RUNNING_SERVICE_H_
