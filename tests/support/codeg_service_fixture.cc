/*
 * Drives a real service process against the fake Codeg. make_database writes Codeg's database,
 * naming the fake's port and token and holding conversation 7; start launches the service and
 * greets it as kClient; registered_path waits until the service's webhook is listed in the fake.
 * Tests then post webhook events, attach and feed the fake's stream connections, and read sessions
 * back by polling the service's snapshot. Waits poll every 50 ms up to a timeout.
 */
#include "support/codeg_service_fixture.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib.h"
#include "support/codeg_fixture.h"
#include "support/loopback_client.h"
#include "support/names.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

}  // namespace

// The fake's webhook list starts with foreign_entry only: disabled, with a secret of its own.
CodegServiceFixture::CodegServiceFixture() : codeg(std::make_unique<FakeCodeg>("token-1")) {
  codeg->set_webhooks(json::array({foreign_entry()}));
}

// The condition is checked once more after the deadline, so a state reached during the last sleep
// still counts; with a timeout of 0 it is checked exactly once.
bool CodegServiceFixture::eventually(const std::function<bool()>& condition, int timeout_ms) {
  const auto deadline = Clock::now() + milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return condition();
}

json CodegServiceFixture::foreign_entry() {
  return json{{"url", "http://127.0.0.1:1/foreign"}, {"enabled", false}, {"secret", "kept"}};
}

void CodegServiceFixture::make_database() {
  db = std::make_unique<CodegDatabase>(CodegDatabase::linux_path(home.path()));
  db->set_web_service(codeg->port(), codeg->token());
  db->add_conversation(7, {{"title", "'Fix the login'"}, {"cwd", "'/projects/app'"}});
}

void CodegServiceFixture::start(std::optional<unsigned> open_file_limit) {
  ProcessOptions options;
  options.program = service_program;
  options.env = service_env;
  options.open_file_limit = open_file_limit;
  service = std::make_unique<RunningService>(home.path(), std::move(options));
  ASSERT_TRUE(service->ready()) << service->process().err();
  ASSERT_TRUE(service->greet(kClient)) << service->process().err();
}

std::string CodegServiceFixture::start_registered() {
  make_database();
  // An ASSERT failing inside start only returns from start, hence the ready check that follows.
  start();
  // Without a service there is nothing to wait for.
  if (!service->ready()) return "";
  return registered_path();
}

// The URL of the last entry in the service's most recent set_chat_event_webhooks call to the fake,
// or "" when there was no call or the list was empty.
std::string CodegServiceFixture::registered_url() {
  auto sets = codeg->calls_of("set_chat_event_webhooks");
  if (sets.empty()) return "";
  const json& list = json_member(sets.back().body, "webhooks");
  return list.empty() ? "" : value_text(list.back()["url"]);
}

bool CodegServiceFixture::listed(const std::string& url) {
  for (const json& entry : codeg->webhooks())
    if (entry["url"] == url) return true;
  return false;
}

std::string CodegServiceFixture::registered_path() {
  EXPECT_TRUE(eventually([&] { return !registered_url().empty() && listed(registered_url()); }));
  const std::string url = registered_url();
  const std::string prefix = "http://127.0.0.1:" + std::to_string(service->port());
  EXPECT_TRUE(url.starts_with(prefix + "/api/codeg-webhook/")) << url;
  // The path after the loopback origin of the service, or "" when the URL has another origin.
  return url.starts_with(prefix) ? url.substr(prefix.size()) : "";
}

int CodegServiceFixture::post(const std::string& path, const std::string& event,
                              const std::string& connection, json extra) {
  // Only the HTTP status is returned; the body is the CodegFixture::post webhook, sent as compact
  // JSON.
  return http_request(service->port(), "POST", path, {},
                      dump_compact(CodegFixture::post(event, connection, std::move(extra))))
      .status;
}

void CodegServiceFixture::prompt(const std::string& path, const std::string& connection,
                                 const std::string& conversation) {
  // The fake's snapshot for the connection is set before the webhook is posted, so it already
  // holds when the service reacts; the conversation id is overridden from the default "7".
  codeg->set_snapshot(connection, CodegFixture::snapshot("7", {{"conversation_id", conversation}}));
  EXPECT_EQ(post(path, "user_prompt_sent", connection), 204);
}

bool CodegServiceFixture::prompt_streams(const std::string& path, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Connection c0 prompts conversation 7, c1 conversation 8, and so on.
    prompt(path, numbered("c", i), std::to_string(7 + i));
    // The next prompt only once this one's stream attached: streams connect
    // in any order.
    if (attach_of(i)["connection_id"] != numbered("c", i)) {
      ADD_FAILURE() << "stream connection " << i << " is not c" << i;
      return false;
    }
  }
  // Once all streams have attached, every session must reach running with nothing pending.
  for (size_t i = 0; i < count; ++i)
    if (!eventually([&] { return session_is(std::to_string(7 + i), "running", {}); })) {
      ADD_FAILURE() << "the session of c" << i << " does not run";
      return false;
    }
  return true;
}

// The first text a stream connection receives is taken as its attach message; null when none
// arrives within kWaitMs or it does not parse.
json CodegServiceFixture::attach_of(size_t index) {
  EXPECT_TRUE(stream().wait_for_texts(index, 1, milliseconds(kWaitMs))) << index;
  const auto connections = stream().connections();
  if (connections.size() <= index || connections[index].texts.empty()) return nullptr;
  return parse_json(connections[index].texts[0]).value_or(json(nullptr));
}

void CodegServiceFixture::send(size_t index, json message) {
  // Each message carries the subscription id the service chose in its attach message.
  message["subscription_id"] = attach_of(index)["subscription_id"];
  stream().send_text(index, dump_compact(message));
}

json CodegServiceFixture::event(uint64_t seq, const std::string& type, json extra,
                                const std::string& connection) {
  return merge_objects(json{{"seq", seq}, {"type", type}, {"connection_id", connection}},
                       std::move(extra));
}

void CodegServiceFixture::flood_questions(size_t index, size_t question_bytes,
                                          FakeCodegStream::Clock::duration length) {
  // Floods the connection with alternating question requests and resolutions, then ends the turn
  // with a turn_complete event.
  const json attach = attach_of(index);
  const std::string connection = value_text(json_member(attach, "connection_id"));
  stream().flood(index,
                 questions_asked_and_resolved(json_member(attach, "subscription_id"), connection,
                                              question_bytes),
                 length);
  // Far beyond any seq of the flood, so it is never taken as one seen.
  send(index, {{"type", "event"},
               {"envelope", event(uint64_t{1} << 40, "turn_complete", json::object(), connection)}});
}

// Polls as kClient and keeps only the snapshot member.
json CodegServiceFixture::poll() { return json_member(service->poll(kClient), "snapshot"); }

json CodegServiceFixture::codeg_session(const std::string& conversation) {
  return find_session(poll(), "codeg:" + conversation);
}

std::vector<std::string> CodegServiceFixture::pending_ids(const std::string& conversation) {
  std::vector<std::string> ids;
  const json session = codeg_session(conversation);
  for (const json& item : json_member(session, "pending")) ids.push_back(value_text(item["id"]));
  return ids;
}

bool CodegServiceFixture::session_is(const std::string& conversation, const std::string& status,
                                     const std::vector<std::string>& pending) {
  // The pending ids must match exactly and in order.
  return codeg_session(conversation)["status"] == status && pending_ids(conversation) == pending;
}

// `connection` is pasted into the text as it stands, so it must contain nothing that needs JSON
// escaping; the subscription is dumped as JSON.
std::function<std::string(uint64_t)> questions_asked_and_resolved(const json& subscription,
                                                                  const std::string& connection,
                                                                  size_t question_bytes) {
  // Written as text: building and dumping a json per message would slow the
  // flood more than the service.
  const std::string head = R"({"subscription_id":)" + dump_compact(subscription) +
                           R"(,"type":"event","envelope":{"connection_id":")" + connection +
                           R"(","seq":)";
  const std::string question =
      R"(,"questions":[{"question":")" + std::string(question_bytes, 'x') + R"("}])";
  return [head, question](uint64_t n) {
    // Message n (from 0) has seq n + 1; an even n asks question q(n/2), and the odd n that follows
    // resolves it. For example, n = 0 asks q0 with seq 1 and n = 1 resolves q0 with seq 2.
    const bool asked = n % 2 == 0;
    return head + std::to_string(n + 1) + R"(,"question_id":"q)" + std::to_string(n / 2) +
           (asked ? R"(","type":"question_request")" + question : R"(","type":"question_resolved")") +
           "}}";
  };
}
