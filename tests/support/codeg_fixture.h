// An adapter host wired to a fake Codeg: a temporary home with Codeg's
// database at its Linux location (naming the fake's port and token), the
// fake web service, and the webhook URL set as serve start-up sets it.
// There is no event sink, so no stream thread starts: the tests insert
// subscriptions by hand and drive the collector side of the stream.
#ifndef QUORVANE_TESTS_SUPPORT_CODEG_FIXTURE_H_
#define QUORVANE_TESTS_SUPPORT_CODEG_FIXTURE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "adapters/host.h"
#include "json_util.h"
#include "support/fake_codeg.h"
#include "support/home_fixture.h"

// The record file of the webhook this system registered in Codeg, or
// nullopt when there is none ("<not json>" when it does not parse).
std::optional<json> read_webhook_record(const HomeFixture& home);

class CodegFixture : public ::testing::Test {
 public:
  static constexpr const char* kUrl = "http://127.0.0.1:9/api/codeg-webhook/ours";

  CodegFixture();

  // The hub session "codeg:" + id, or null; valid until the hub changes.
  const json& session(const std::string& conversation_id) const;
  bool has_session(const std::string& conversation_id) const;
  // The `codeg` source status word and detail ("" when none is set).
  std::string status_word() const;
  std::string status_detail() const;
  // The record file's content, or nullopt when there is none.
  std::optional<json> record() const;

  // A subscription for the connection as a stream would hold it; returns
  // its shared `last_seq` cell.
  std::shared_ptr<std::atomic<int64_t>> subscribe(const std::string& connection_id,
                                                  const std::string& conversation_id,
                                                  int64_t last_seq = -1,
                                                  const std::string& subscription_id = "sub-1");

  // A webhook post of Codeg.
  static json post(const std::string& event, const std::string& connection_id,
                   json extra = json::object());
  // A running conversation's snapshot, merged with `extra`.
  static json snapshot(const std::string& conversation_id, json extra = json::object());

  HomeFixture home;
  FakeCodeg codeg;
  CodegDatabase db;
  AdapterHost host;
};

#endif  // QUORVANE_TESTS_SUPPORT_CODEG_FIXTURE_H_
