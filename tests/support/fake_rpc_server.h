// A stand-in for the service's `/rpc` endpoint on 127.0.0.1, for tests of
// the client and of the `hook` commands: it records every request, answers
// with a chosen status and body (or never), and writes the
// `runtime-v1.json` that points callers at it.
#ifndef QUORVANE_TESTS_SUPPORT_FAKE_RPC_SERVER_H_
#define QUORVANE_TESTS_SUPPORT_FAKE_RPC_SERVER_H_

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

class FakeRpcServer {
 public:
  static constexpr const char* kToken = "6f1c2a9e-0d4b-4e8a-9c3f-2b7d5e1a8c40";

  FakeRpcServer();  // listening at once on a port the system chose

  int port() const { return server_.port(); }

  // Every POST is answered with this status and body, content type JSON.
  // The default is 200 with {"value":true}.
  void reply_with(int status, std::string body);
  // Every POST is answered as `reply` says, verbatim bytes included.
  void reply_with(FakeReply reply);
  // Every POST is recorded and then held unanswered until destruction.
  void never_answer();
  // Every POST gets 200 at once and then one blank of body every 100 ms,
  // without end: only an overall deadline stops a client.
  void trickle_forever();

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Waits up to `timeout_ms` until at least `count` requests arrived.
  bool wait_for_requests(size_t count, int timeout_ms) const {
    return server_.wait_for_requests(count, timeout_ms);
  }

  // Writes a valid `runtime-v1.json` for this server into `home`.
  void write_runtime_file(const std::filesystem::path& home,
                          const std::string& token = kToken) const;

 private:
  FakeHttpServer server_;
};

// Writes `text` as `home`/.quorvane/runtime-v1.json, folder created.
void write_runtime_file_text(const std::filesystem::path& home, const std::string& text);

#endif  // QUORVANE_TESTS_SUPPORT_FAKE_RPC_SERVER_H_
