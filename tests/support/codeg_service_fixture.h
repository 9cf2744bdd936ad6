// A real `serve` on a temporary home wired to a fake Codeg: Codeg's
// database at its Linux location names the fake's port and token, the
// service registers its webhook in the fake's list, and a prompt posted to
// that webhook starts the connection's event stream, which the caller then
// drives through the fake. Shared by the Codeg service tests and the bench
// of the stream flood.
//
// Failures are GoogleTest assertions. Outside a test (the bench) GoogleTest
// prints them and records them in its ad hoc test result, which the program
// checks.
#ifndef QUORVANE_TESTS_SUPPORT_CODEG_SERVICE_FIXTURE_H_
#define QUORVANE_TESTS_SUPPORT_CODEG_SERVICE_FIXTURE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json_util.h"
#include "support/fake_codeg.h"
#include "support/fake_codeg_stream.h"
#include "support/home_fixture.h"
#include "support/running_service.h"

class CodegServiceFixture {
 public:
  // The desktop client whose lease keeps the service running.
  static constexpr const char* kClient = "desk";
  static constexpr int kWaitMs = 10'000;

  // Codeg with the token "token-1" whose webhook list holds one foreign entry.
  CodegServiceFixture();

  // Checks `condition` every 50 ms until it holds or `timeout_ms` passes.
  static bool eventually(const std::function<bool()>& condition, int timeout_ms = kWaitMs);
  // Another program's entry in Codeg's webhook list.
  static json foreign_entry();

  // Codeg's database naming the fake's port and token, with conversation 7.
  void make_database();
  // `service_program` as `serve`, greeted by kClient.
  void start(std::optional<unsigned> open_file_limit = std::nullopt);
  // The service on a Codeg with its database, once it registered; returns
  // the webhook path.
  std::string start_registered();

  // The URL the service put last into Codeg's list.
  std::string registered_url();
  bool listed(const std::string& url);
  // Waits for the registration and returns the webhook path.
  std::string registered_path();
  // A webhook post of Codeg, without the service's token; its status.
  int post(const std::string& path, const std::string& event, const std::string& connection,
           json extra = json::object());

  // A prompt posted for `connection`, running conversation `conversation`
  // in Codeg: the post starts the connection's stream.
  void prompt(const std::string& path, const std::string& connection = "c1",
              const std::string& conversation = "7");
  // Prompts connections c0, c1, ... on conversations 7, 8, ... one after
  // the other, so that stream connection i is Codeg connection ci; returns
  // once every session runs (false when one did not in time).
  bool prompt_streams(const std::string& path, size_t count);

  // Codeg's event stream, on its web service's port.
  FakeCodegStream& stream() { return codeg->stream(); }
  // The first text stream connection `index` sent: its attach message.
  json attach_of(size_t index);
  // Sends a message of the subscription that stream connection `index`
  // attached with.
  void send(size_t index, json message);
  // One event of connection `connection` on the stream.
  static json event(uint64_t seq, const std::string& type, json extra = json::object(),
                    const std::string& connection = "c1");
  // Codeg floods stream connection `index` for `length` with a question
  // asked and resolved in turn from seq 1 on (each message changes the
  // session), then ends the turn: the session is `done` once the service
  // applied everything the flood wrote.
  void flood_questions(size_t index, size_t question_bytes, FakeCodegStream::Clock::duration length);

  json poll();
  json codeg_session(const std::string& conversation);
  // The ids of the session's waits, in order.
  std::vector<std::string> pending_ids(const std::string& conversation);
  bool session_is(const std::string& conversation, const std::string& status,
                  const std::vector<std::string>& pending);

  HomeFixture home;
  std::unique_ptr<FakeCodeg> codeg;
  std::unique_ptr<CodegDatabase> db;
  std::string service_program = QUORVANE_BINARY;
  std::vector<std::pair<std::string, std::optional<std::string>>> service_env;
  std::unique_ptr<RunningService> service;
};

// The messages of `flood_questions` for a stream attached as `subscription`
// that follows `connection`: message n has seq n + 1 and asks question
// q<n/2> when n is even, resolves it when n is odd.
std::function<std::string(uint64_t)> questions_asked_and_resolved(const json& subscription,
                                                                  const std::string& connection,
                                                                  size_t question_bytes);

#endif  // QUORVANE_TESTS_SUPPORT_CODEG_SERVICE_FIXTURE_H_
