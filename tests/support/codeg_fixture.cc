/*
 * Builds the Codeg test host and reads its state back out. The constructor points Codeg's database
 * at the fake service, loads a host on the temporary home and sets its webhook URL; the accessors
 * then read hub sessions, the codeg source status and the webhook record file. `subscribe`, `post`
 * and `snapshot` build the inputs tests feed in.
 */
#include "support/codeg_fixture.h"

#include <utility>

#include "adapters/codeg.h"
#include "files.h"
#include "lib.h"
#include "support/host_fixture.h"

// Members start in declaration order (home, codeg, db, host), so the home path, port and token
// exist before db uses them; the host is loaded only in the body, after the database holds the
// fake's web service.
CodegFixture::CodegFixture() : db(CodegDatabase::linux_path(home.path())) {
  db.set_web_service(codeg.port(), codeg.token());
  host = load_test_host(home.path());
  set_codeg_webhook_url(host, kUrl);
}

const json& CodegFixture::session(const std::string& conversation_id) const {
  // A static null lets a missing session be returned by reference.
  static const json kNone;
  auto it = host.session_hub.sessions.find("codeg:" + conversation_id);
  return it == host.session_hub.sessions.end() ? kNone : it->second;
}

bool CodegFixture::has_session(const std::string& conversation_id) const {
  return host.session_hub.sessions.contains("codeg:" + conversation_id);
}

std::string CodegFixture::status_word() const {
  auto it = host.session_hub.sources.find("codeg");
  return it == host.session_hub.sources.end() ? "" : value_text(json_member(it->second, "status"));
}

std::string CodegFixture::status_detail() const {
  auto it = host.session_hub.sources.find("codeg");
  return it == host.session_hub.sources.end() ? "" : value_text(json_member(it->second, "detail"));
}

std::optional<json> read_webhook_record(const HomeFixture& home) {
  auto text = home.read("codeg-webhook-native.json");
  if (!text) return std::nullopt;
  // A file that does not parse maps to the text "<not json>", so tests can tell it from a missing
  // file.
  return parse_json(*text).value_or(json("<not json>"));
}

std::optional<json> CodegFixture::record() const { return read_webhook_record(home); }

std::shared_ptr<std::atomic<int64_t>> CodegFixture::subscribe(const std::string& connection_id,
                                                              const std::string& conversation_id,
                                                              int64_t last_seq,
                                                              const std::string& subscription_id) {
  // Both stop and socket start fresh here, as for a newly opened stream.
  CodegSubscription subscription;
  subscription.conversation_id = conversation_id;
  subscription.subscription_id = subscription_id;
  subscription.last_seq = std::make_shared<std::atomic<int64_t>>(last_seq);
  subscription.stop = std::make_shared<std::atomic<bool>>(false);
  subscription.socket = std::make_shared<CodegStreamSocket>();
  // The returned cell is the same shared object as the subscription's, so tests read and set the
  // seq the host sees; insert_or_assign replaces any earlier subscription of the connection.
  auto cell = subscription.last_seq;
  host.codeg_state.subscriptions.insert_or_assign(connection_id, std::move(subscription));
  return cell;
}

json CodegFixture::post(const std::string& event, const std::string& connection_id, json extra) {
  return merge_objects(
      json{{"source", "codeg"}, {"event", event}, {"connection_id", connection_id}},
      std::move(extra));
}

json CodegFixture::snapshot(const std::string& conversation_id, json extra) {
  return merge_objects(json{{"conversation_id", conversation_id},
                            {"status", "prompting"},
                            {"pending_question", nullptr},
                            {"pending_permission", nullptr},
                            {"pending_plan_approval", nullptr}},
                       std::move(extra));
}
