// A real `serve` process on a test's home directory, spoken to over
// loopback HTTP like a desktop client would: it waits for the service's
// `runtime-v1.json` and sends requests with its port and token.
#ifndef QUORVANE_TESTS_SUPPORT_RUNNING_SERVICE_H_
#define QUORVANE_TESTS_SUPPORT_RUNNING_SERVICE_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json_util.h"
#include "platform.h"
#include "support/process.h"

struct HttpOutcome {
  int status = 0;  // 0: no reply (connection failed, reset, time-out)
  std::string body;
  std::string content_type;
  bool has_content_type = false;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request to 127.0.0.1:port with exactly these headers. A body given
// through `chunked` goes out with Transfer-Encoding: chunked.
HttpOutcome http_request(int port, const std::string& method, const std::string& target,
                       const HeaderList& headers, const std::string& body,
                       bool chunked = false);

// Sends raw bytes on a fresh loopback connection, optionally closes the
// sending side, and returns whatever came back within `wait`.
std::string raw_exchange(int port, const std::string& bytes, bool half_close = false,
                         std::chrono::milliseconds wait = std::chrono::milliseconds(3000));
// The status code of a raw exchange's reply; 0 when none came.
int raw_status(const std::string& reply);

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
