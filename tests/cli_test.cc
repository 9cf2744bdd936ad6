// The command line through its real surfaces: the built executable run as a
// child process, standard input, output and error, exit codes, and a fake
// `/rpc` service on loopback that records what arrived.
#include "cli.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client.h"
#include "codex_recovery.h"
#include "lib.h"
#include "platform.h"
#include "support/fake_rpc_server.h"
#include "support/home_fixture.h"
#include "support/hostile_replies.h"
#include "support/process.h"

namespace {

using std::chrono::milliseconds;

// Expected standard error for any command word that is not recognized. The tests require exit code
// 0 and empty standard output alongside it.
const std::string kUsage = "quorvane-runtime serve | hook | custom-hook\n";
const std::string kBadId =
    "custom-hook 需要 --integration <id>，id 必须匹配 [a-z][a-z0-9-]{0,63}\n";
const std::string kTooLarge = "载荷超过 1 MiB 上限\n";
// kMiB is 1024 × 1024, the input limit of both hook commands.
constexpr size_t kMiB = 1048576;

// The variables that detect_ide_edition joins. The same list is saved and restored around the
// in-process detection test at the end.
const char* const kEditionVariables[] = {"__CFBundleIdentifier", "XPC_SERVICE_NAME",
                                         "VSCODE_IPC_HOOK", "VSCODE_CODE_CACHE_PATH",
                                         "VSCODE_NLS_CONFIG"};

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The IDE variables of the machine running the tests must not leak into
// edition detection. The proxies point at a port where nothing listens:
// deliveries only succeed when the client ignores them.
Env base_env(int dead_port) {
  Env env;
  // Each IDE variable is given no value, so none of them is set for the child.
  for (const char* name : kEditionVariables) env.emplace_back(name, std::nullopt);
  // Both the lowercase and the uppercase spellings are set. Whichever one a client reads,
  // honouring it would send the delivery to a port where nothing listens.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(dead_port);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    env.emplace_back(name, proxy);
  // Clearing both spellings of no_proxy keeps an exemption set on the host from hiding whether the
  // client ignores the proxy on its own.
  env.emplace_back("no_proxy", std::nullopt);
  env.emplace_back("NO_PROXY", std::nullopt);
  return env;
}

// A JSON object of exactly `size` bytes: {"k":"xxx…"}.
std::string object_of_size(size_t size) {
  // The wrapper {"k":""} takes 8 bytes, so size must be at least 8. For example, a size of 1048576
  // gives a string of 1048568 x's.
  return R"({"k":")" + std::string(size - 8, 'x') + R"("})";
}

// A fresh home fixture and an unused loopback port per test. Every child process gets base_env for
// that port plus the environment the test adds.
class CliTest : public ::testing::Test {
 protected:
  // Extra entries are appended after the base ones. The edition tests rely on an extra value
  // taking effect for a name that base_env unset.
  ProcessResult run(std::vector<std::string> args, std::string input = "", Env extra = {},
                    milliseconds timeout = milliseconds(30000)) {
    ProcessOptions options;
    options.args = std::move(args);
    options.env = base_env(dead_port_);
    options.env.insert(options.env.end(), extra.begin(), extra.end());
    options.stdin_bytes = std::move(input);
    options.timeout = timeout;
    ProcessResult result = run_process(options);
    // Every run must end before its timeout. The default of 30 s is far above the 3 s and 12 s
    // command limits checked below.
    EXPECT_FALSE(result.timed_out);
    return result;
  }
  ProcessResult hook(const std::string& source, std::string input, Env extra = {},
                     std::vector<std::string> more_args = {}) {
    std::vector<std::string> args = {"hook", "--home", home.path().string()};
    // An empty source leaves out --source entirely, which the later tests show means codex.
    if (!source.empty()) args.insert(args.end(), {"--source", source});
    args.insert(args.end(), more_args.begin(), more_args.end());
    return run(std::move(args), std::move(input), std::move(extra));
  }
  ProcessResult custom_hook(std::string input, const std::string& id = "my-tool") {
    return run({"custom-hook", "--home", home.path().string(), "--integration", id},
               std::move(input));
  }

  // The payloads the fake service received with the command `hook`.
  std::vector<json> hook_payloads(const FakeRpcServer& server) {
    std::vector<json> payloads;
    for (const auto& request : server.requests()) {
      // A body that is not JSON is reported and skipped, so the remaining payloads are still
      // collected and returned.
      auto body = parse_json(request.body);
      EXPECT_TRUE(body) << request.body;
      if (!body) continue;
      EXPECT_EQ(member_text(*body, "command"), "hook");
      payloads.push_back(json_member(*body, "payload"));
    }
    return payloads;
  }

  // A tracked Codex session in the recovery file, as the service leaves it.
  void track_codex_session(const std::string& id) {
    // The session is written through the same recovery functions the hook uses, so a broken
    // configuration fails the test here rather than later.
    auto config = read_recovery_config(home.path());
    ASSERT_TRUE(config) << config.error();
    const int64_t now = static_cast<int64_t>(now_ms());
    // The record is left running in round turn-1 with no end. The tests then expect the hook to
    // turn it into done or aborted.
    json record = {{"id", "codex:" + id}, {"source", "codex"}, {"sessionId", id},
                   {"cwd", "/work"},      {"title", "t"},      {"roundId", "turn-1"},
                   {"startedAt", now - 1000}, {"updatedAt", now - 1000}, {"endedAt", nullptr},
                   {"status", "running"}, {"steps", json::array()}, {"pending", json::array()},
                   {"tokens", nullptr}};
    json state = {{"roundId", "turn-1"}, {"cwd", "/work"}, {"calls", json::object()},
                  {"permissions", json::array()}, {"ended", false}};
    auto stored = upsert_recovery_entry(home.path(), config->settings, config->choices, id,
                                        record, state);
    ASSERT_TRUE(stored) << stored.error();
  }
  json recovery_entry(const std::string& id) {
    // Without a recovery file the result is null. A file that does not parse is looked up as an
    // empty value.
    auto text = home.read("codex-recovery-v1.json");
    if (!text) return nullptr;
    return json_member(json_member(parse_json(*text).value_or(json()), "sessions"), id);
  }

  HomeFixture home;
  // The proxy port used in base_env: a free loopback port where nothing listens.
  int dead_port_ = unused_loopback_port();
};

TEST_F(CliTest, UnknownOrMissingCommandWordPrintsTheUsageLine) {
  // The command word must be the first argument and match exactly. A different case, an option
  // before it, a longer word and an empty string are all refused.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"help"}, {"Hook"}, {"--home", "/tmp", "hook"}, {"serve-now"}, {""}};
  for (const auto& args : cases) {
    // A valid hook payload on standard input shows that the usage path neither reads nor delivers
    // it.
    auto result = run(args, R"({"hook_event_name":"Stop","session_id":"s"})");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kUsage) << (args.empty() ? "<none>" : args[0]);
  }
}

TEST_F(CliTest, HookTagsThePayloadWithItsSourceAndSendsOneRequest) {
  FakeRpcServer server;
  server.write_runtime_file(home.path());
  // Without --source the tag is codex, and it replaces the agent_source that the input already
  // carried. The body lists keys in sorted order.
  auto result = hook("", R"({"hook_event_name":"PreToolUse","session_id":"s1","agent_source":"x"})");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/rpc");
  // The expected token is the one that write_runtime_file put into the runtime file.
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + FakeRpcServer::kToken);
  EXPECT_EQ(requests[0].body,
            R"({"command":"hook","payload":{"agent_source":"codex","hook_event_name":"PreToolUse","session_id":"s1"}})");
}

TEST_F(CliTest, HookAnswersMallowenAndZephrinFirstWhateverThePayload) {
  FakeRpcServer server;
  server.write_runtime_file(home.path());
  struct Case {
    std::string source;
    std::string input;
    bool sent;
  };
  // Mallowen and zephrin-ide always get "{}" on standard output. A payload is sent only when the
  // input is one JSON object or null, and null becomes an object holding only agent_source. The
  // codex inputs here are all invalid, including bad UTF-8, so none is sent. Another tool's object
  // is sent.
  const std::vector<Case> cases = {
      {"mallowen", R"({"hook_event_name":"Stop"})", true},
      {"mallowen", "", false},
      {"mallowen", "[1]", false},
      {"mallowen", "not json", false},
      {"zephrin-ide", "\"text\"", false},
      {"zephrin-ide", "{} {}", false},
      {"zephrin-ide", "null", true},
      {"codex", "", false},
      {"codex", "[1]", false},
      {"codex", "3", false},
      {"codex", "{\"a\":\"\xff\"}", false},
      {"other-tool", R"({"x":1})", true},
  };
  size_t expected_requests = 0;
  for (const auto& c : cases) {
    auto result = hook(c.source, c.input);
    const bool answers = c.source == "mallowen" || c.source == "zephrin-ide";
    EXPECT_EQ(result.exit_code, 0) << c.source << " " << c.input;
    EXPECT_EQ(result.out, answers ? "{}\n" : "") << c.source << " " << c.input;
    EXPECT_EQ(result.err, "") << c.source << " " << c.input;
    if (c.sent) ++expected_requests;
    // The count is cumulative across cases, so it catches a request sent for a case that should
    // send none.
    EXPECT_EQ(server.requests().size(), expected_requests) << c.source << " " << c.input;
  }
  auto payloads = hook_payloads(server);
  ASSERT_EQ(payloads.size(), 3u);
  // Index 0 is the mallowen Stop, and index 1 comes from the null input.
  EXPECT_TRUE(json_equal(payloads[1], {{"agent_source", "zephrin-ide"}}));
  EXPECT_TRUE(json_equal(payloads[2], {{"agent_source", "other-tool"}, {"x", 1}}));
}

TEST_F(CliTest, MallowenGetsItsAnswerEvenWithoutAService) {
  // With no runtime file, mallowen still gets its answer with exit 0 and nothing on standard
  // error, unlike a codex end event.
  auto result = hook("mallowen", R"({"hook_event_name":"Stop","session_id":"s"})");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "{}\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(CliTest, MallowenPayloadIsDeliveredEvenWhenTheAgentStoppedReadingTheAnswer) {
  FakeRpcServer server;
  server.write_runtime_file(home.path());
  // The reader of the answer is gone before "{}" is written: the write
  // fails, and the hook must still deliver the payload and exit 0.
  ProcessOptions options;
  options.program = "/bin/bash";
  // The hook's standard output is piped into `true`, which exits without reading. The 0.3 s sleep
  // delays the input, so the reader is gone before "{}" is written. $0 and $1 take the binary and
  // the home path that follow the script, and PIPESTATUS[1] is the hook's own exit code.
  options.args = {"-c",
                  "(sleep 0.3; printf '{\"session_id\":\"s\"}') | \"$0\" hook --home \"$1\" "
                  "--source mallowen | true; exit ${PIPESTATUS[1]}",
                  QUORVANE_BINARY, home.path().string()};
  auto result = run_process(options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CliTest, HookNullPayloadAndSourceOptionWithoutValue) {
  FakeRpcServer server;
  server.write_runtime_file(home.path());
  // Whitespace around `null` is accepted.
  EXPECT_EQ(hook("", "  null \n").exit_code, 0);
  // `--source` as the last argument has no value: the source stays codex.
  EXPECT_EQ(run({"hook", "--home", home.path().string(), "--source"}, "{}").exit_code, 0);
  auto payloads = hook_payloads(server);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_TRUE(json_equal(payloads[0], {{"agent_source", "codex"}}));
  EXPECT_TRUE(json_equal(payloads[1], {{"agent_source", "codex"}}));
}

TEST_F(CliTest, HookReadsAtMostOneMebibyte) {
  FakeRpcServer server;
  server.write_runtime_file(home.path());
  // Input of exactly 1 MiB is accepted whole: the delivered string keeps all kMiB - 8 characters.
  auto fits = hook("", object_of_size(kMiB));
  EXPECT_EQ(fits.exit_code, 0);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(json_member(hook_payloads(server)[0], "k").get_ref<const std::string&>().size(),
            kMiB - 8);

  // Cut after the first MiB, the rest unread: not JSON, nothing sent.
  for (size_t size : {kMiB + 1, 3 * kMiB}) {
    // Mallowen is used so that each cut input still gives a visible answer while the request count
    // stays at 1.
    auto cut = hook("mallowen", object_of_size(size));
    EXPECT_EQ(cut.exit_code, 0);
    EXPECT_EQ(cut.out, "{}\n");
    EXPECT_EQ(server.requests().size(), 1u) << size;
  }
}

TEST_F(CliTest, HookSetsTheEditionFromTheOptionOrTheIdeEnvironment) {
  FakeRpcServer server;
  server.write_runtime_file(home.path());
  struct Case {
    std::string source;
    std::vector<std::string> args;
    std::string input;
    Env env;
    json expected;  // null: no agent_edition
  };
  // The --edition option wins over both the input and the environment, and its next argument is
  // taken verbatim, even "--home". Next comes a non-empty string agent_edition in the input. An
  // empty or non-string value is replaced by environment detection. Detection applies only to
  // zephrin-ide, and an environment value that is not valid text is ignored.
  const std::vector<Case> cases = {
      {"zephrin-ide", {}, R"({"agent_edition":""})",
       {{"__CFBundleIdentifier", "Com.Cardale.Zephrin"}}, "international"},
      {"zephrin-ide", {"--edition", "domestic"}, R"({"agent_edition":"international"})",
       {{"__CFBundleIdentifier", "com.cardale.zephrin"}}, "domestic"},
      {"zephrin-ide", {}, R"({"agent_edition":"international"})",
       {{"VSCODE_NLS_CONFIG", "ZephrinCN"}}, "international"},
      {"zephrin-ide", {}, R"({"agent_edition":5})", {{"VSCODE_NLS_CONFIG", "ZephrinCN"}},
       "domestic"},
      {"zephrin-ide", {}, "{}",
       {{"VSCODE_IPC_HOOK", "/Users/u/Library/Application Support/Zephrin/1.sock"}},
       "international"},
      {"zephrin-ide", {}, "{}", {}, nullptr},
      {"zephrin-ide", {}, "{}", {{"XPC_SERVICE_NAME", "zephrincn\xff"}}, nullptr},
      {"mallowen", {"--edition", "international"}, "{}", {}, "international"},
      {"mallowen", {}, "{}", {{"__CFBundleIdentifier", "com.cardale.zephrin"}}, nullptr},
      {"codex", {"--edition", "--home"}, "{}", {}, "--home"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(hook(c.source, c.input, c.env, c.args).exit_code, 0);
    auto payloads = hook_payloads(server);
    ASSERT_EQ(payloads.size(), i + 1);
    // An expected null means the payload must carry no agent_edition member.
    EXPECT_TRUE(json_equal(json_member(payloads[i], "agent_edition"), c.expected))
        << "case " << i << ": " << payloads[i];
    EXPECT_EQ(member_text(payloads[i], "agent_source"), c.source);
  }
}

TEST_F(CliTest, DeliveredCodexEndEventIsAnsweredWhateverTheValue) {
  FakeRpcServer server;
  server.write_runtime_file(home.path());
  // A reply value of false changes nothing: a delivered end event is still answered with "{}" and
  // exit 0.
  server.reply_with(200, R"({"value":false})");
  auto result = hook("codex", R"({"hook_event_name":"Stop","session_id":"s1"})");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "{}\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(CliTest, OnlyCodexStopSessionEndAndInterruptAreEndEvents) {
  // No service and nothing tracked: an end event fails with the delivery
  // message, any other payload ends quietly.
  struct Case {
    std::string source;
    std::string input;
    bool end_event;
  };
  // The event name must match exactly, with no change of case and no trailing blank. hookEventName
  // is consulted only when hook_event_name is not a string, as the fourth and fifth cases show.
  // The same Stop from mallowen is no end event.
  const std::vector<Case> cases = {
      {"codex", R"({"hook_event_name":"Stop","session_id":"s"})", true},
      {"codex", R"({"hook_event_name":"SessionEnd"})", true},
      {"codex", R"({"hook_event_name":"Interrupt"})", true},
      {"codex", R"({"hook_event_name":5,"hookEventName":"Stop"})", true},
      {"codex", R"({"hook_event_name":"PreToolUse","hookEventName":"Stop"})", false},
      {"codex", R"({"hook_event_name":"stop","session_id":"s"})", false},
      {"codex", R"({"hook_event_name":"Stop "})", false},
      {"mallowen", R"({"hook_event_name":"Stop","session_id":"s"})", false},
  };
  for (const auto& c : cases) {
    auto result = hook(c.source, c.input);
    EXPECT_EQ(result.exit_code, c.end_event ? 1 : 0) << c.input;
    EXPECT_EQ(result.err, c.end_event ? "监听服务未启动\n" : "") << c.input;
    EXPECT_EQ(result.out, c.source == "mallowen" ? "{}\n" : "") << c.input;
  }
}

TEST_F(CliTest, EveryDeliveryFailureReachesStandardErrorWithItsOwnMessage) {
  FakeRpcServer server;
  const int port = server.port();
  // Builds a runtime document with pid 1. A discarded json value marks a member that is left out,
  // so each field can be absent as well as wrong.
  auto runtime_file = [&](json protocol, json port_value, json token) {
    json doc = {{"pid", 1}};
    if (!protocol.is_discarded()) doc["protocol"] = protocol;
    if (!port_value.is_discarded()) doc["port"] = port_value;
    if (!token.is_discarded()) doc["token"] = token;
    return dump_compact(doc);
  };
  const json missing(json::value_t::discarded);
  struct Case {
    std::optional<std::string> file;  // none: no runtime file
    int status;
    std::string body;
    std::string message;
  };
  // The cases follow the order of checks: no file, text that does not parse, an oversized file, a
  // protocol other than the integer 1, a port outside integer 1..65535, a missing or null token,
  // refused connection, non-200 status even with a valid body, a non-JSON body, and an error
  // member whose text is printed unchanged.
  const std::vector<Case> cases = {
      {std::nullopt, 200, "", "监听服务未启动"},
      {"{\"port\":", 200, "", "监听服务地址无效"},
      // Far more than the service writes: there, but not its address.
      {runtime_file(1, port, "t") + std::string(70'000, ' '), 200, "", "监听服务地址无效"},
      {runtime_file(2, port, "t"), 200, "", "监听协议版本不兼容"},
      {runtime_file(1.0, port, "t"), 200, "", "监听协议版本不兼容"},
      {runtime_file("1", port, "t"), 200, "", "监听协议版本不兼容"},
      {runtime_file(missing, port, "t"), 200, "", "监听协议版本不兼容"},
      {runtime_file(1, 0, "t"), 200, "", "监听服务端口无效"},
      {runtime_file(1, 65536, "t"), 200, "", "监听服务端口无效"},
      {runtime_file(1, -1, "t"), 200, "", "监听服务端口无效"},
      {runtime_file(1, "8080", "t"), 200, "", "监听服务端口无效"},
      {runtime_file(1, missing, "t"), 200, "", "监听服务端口无效"},
      {runtime_file(1, port, missing), 200, "", "监听认证信息缺失"},
      {runtime_file(1, port, nullptr), 200, "", "监听认证信息缺失"},
      {runtime_file(1, unused_loopback_port(), "t"), 200, "", "监听服务连接失败"},
      {runtime_file(1, port, "t"), 403, "", "监听服务连接失败"},
      {runtime_file(1, port, "t"), 500, R"({"value":true})", "监听服务连接失败"},
      {runtime_file(1, port, "t"), 200, "<html>", "监听服务响应无效"},
      {runtime_file(1, port, "t"), 200, R"({"error":"Codex 会话状态缺失"})", "Codex 会话状态缺失"},
  };
  for (const auto& c : cases) {
    // The file is removed each round, so a missing-file case never sees the previous round's file.
    fs::remove(runtime_file_path(home.path()));
    if (c.file) write_runtime_file_text(home.path(), *c.file);
    server.reply_with(c.status, c.body);
    auto result = hook("codex", R"({"hook_event_name":"Stop","session_id":"s9"})");
    EXPECT_EQ(result.exit_code, 1) << c.message;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.message + "\n");
  }
  // A folder in place of the file cannot be read either.
  fs::remove(runtime_file_path(home.path()));
  // A directory at the runtime file's path.
  fs::create_directories(runtime_file_path(home.path()));
  EXPECT_EQ(hook("codex", R"({"hook_event_name":"Stop"})").err, "监听服务未启动\n");
}

TEST_F(CliTest, UndeliveredCodexEndEventIsKeptInTheRecoveryFile) {
  // No service is running: a tracked session's end is stored offline, and the hook succeeds with
  // "{}".
  track_codex_session("s1");
  auto result = hook("codex", R"({"hook_event_name":"SessionEnd","session_id":"s1"})");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "{}\n");
  EXPECT_EQ(result.err, "");
  json entry = recovery_entry("s1");
  EXPECT_EQ(member_text(json_member(entry, "session"), "status"), "done") << entry;
  EXPECT_TRUE(json_equal(json_member(json_member(entry, "live"), "ended"), json(true))) << entry;
}

TEST_F(CliTest, AFailedOfflineStoreJoinsBothMessages) {
  // An unparseable settings.json makes read_recovery_config fail. The expected message is the
  // delivery failure joined to that configuration error.
  home.write("settings.json", "not json");
  auto config = read_recovery_config(home.path());
  ASSERT_FALSE(config);
  auto result = hook("codex", R"({"hook_event_name":"Stop","session_id":"s1"})");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "监听服务未启动; 离线结束事件保存失败：" + config.error() + "\n");
}

TEST_F(CliTest, SlowHookStoresAnEndOfflineWithinTheThreeSecondsCodexAllows) {
  // Codex kills the hook process after 3 s; a service that takes the
  // connection and never answers must not cost the end of the round.
  track_codex_session("s1");
  FakeRpcServer server;
  server.never_answer();
  server.write_runtime_file(home.path());
  auto result = hook("codex", R"({"hook_event_name":"Interrupt","session_id":"s1"})");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "{}\n");
  // The window shows the hook gives up on a silent service early enough to write the end before
  // the 3 s kill.
  EXPECT_GE(result.elapsed, milliseconds(2300));
  EXPECT_LT(result.elapsed, milliseconds(3000));
  // The request did arrive, so the service took the connection and only the answer was missing.
  EXPECT_EQ(server.requests().size(), 1u);
  // An Interrupt is stored as aborted, while Stop and SessionEnd become done.
  EXPECT_EQ(member_text(json_member(recovery_entry("s1"), "session"), "status"), "aborted");

  // Other hooks keep the full 3 s: nothing of theirs is stored offline.
  auto other = hook("codex", R"({"hook_event_name":"PreToolUse","session_id":"s1"})");
  EXPECT_EQ(other.exit_code, 0);
  EXPECT_GE(other.elapsed, milliseconds(2950));
}

TEST_F(CliTest, SlowHookDoesNotStoreAnEndTheServiceTookAgain) {
  // The service took the end and stored it, but its answer came too late
  // for this process: stamping the end again with this process's later time
  // would make the stored copy look newer than the service's session.
  track_codex_session("s1");
  auto config = read_recovery_config(home.path());
  ASSERT_TRUE(config) << config.error();
  const json stop = {{"hook_event_name", "Stop"}, {"session_id", "s1"}};
  // The end is stored first, as the service would have done, so the hook's run must leave this
  // entry as it is.
  ASSERT_EQ(store_codex_end_event(home.path(), config->settings, config->choices,
                                  CodexEndEvent{"s1", stop, "Stop"}),
            true);
  // Snapshot of the entry that the hook's run must leave byte-for-byte equal.
  const json stored = recovery_entry("s1");
  FakeRpcServer server;
  server.never_answer();
  server.write_runtime_file(home.path());
  auto result = hook("codex", dump_compact(stop));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "{}\n");
  EXPECT_TRUE(json_equal(recovery_entry("s1"), stored)) << dump_compact(recovery_entry("s1"));
}

// A process's own start and end cost some milliseconds more under the
// sanitizers, and some hundred more on a machine busy with other tests
// (seen: 305 ms); the limits themselves run from the start of the command.
constexpr milliseconds kProcessOverhead(500);

TEST_F(CliTest, HostilePeersCostAHookItsLimitAndLittleMemory) {
  const std::string tool_use = R"({"hook_event_name":"PreToolUse","session_id":"s1"})";
  // What each command holds when there is no service to talk to.
  const size_t hook_alone = hook("codex", tool_use).peak_rss_bytes;
  const size_t custom_hook_alone = custom_hook("{}").peak_rss_bytes;
  FakeRpcServer server;
  server.write_runtime_file(home.path());
  // Each hostile reply is served to both commands: hook with a 3 s limit and exit 0, and
  // custom-hook with a 12 s limit and the connection failure.
  for (const HostileReply& hostile : hostile_replies()) {
    server.reply_with(hostile.reply);
    const struct {
      std::string what;
      ProcessResult result;
      size_t alone;
      milliseconds limit;
      int exit_code;
      std::string err;
    } runs[] = {
        {"hook", hook("codex", tool_use), hook_alone, milliseconds(3000), 0, ""},
        {"custom-hook", custom_hook("{}"), custom_hook_alone, milliseconds(12000), 1,
         "监听服务连接失败\n"},
    };
    for (const auto& run : runs) {
      const std::string what = run.what + " against " + hostile.name;
      EXPECT_EQ(run.result.exit_code, run.exit_code) << what;
      EXPECT_EQ(run.result.err, run.err) << what;
      // The process overhead is added, since the limits run from the start of the command and not
      // of the process.
      EXPECT_LT(run.result.elapsed, run.limit + kProcessOverhead) << what;
      if (hostile.lasts_until_the_deadline) {
        // A reply that lasts until the deadline must use nearly the whole limit, within 50 ms,
        // which shows the limit is not cut short.
        EXPECT_GE(run.result.elapsed, run.limit - milliseconds(50)) << what;
      }
      EXPECT_LT(run.result.peak_rss_bytes, run.alone + kHostileReplyGrowthBound) << what;
    }
  }
}

TEST_F(CliTest, ACodexEndIsStoredOfflineInTimeWhateverThePeerSends) {
  track_codex_session("s0");
  // Baseline peak memory of storing an end offline with no service.
  const size_t alone =
      hook("codex", R"({"hook_event_name":"Stop","session_id":"s0"})").peak_rss_bytes;
  FakeRpcServer server;
  server.write_runtime_file(home.path());
  int round = 0;
  for (const HostileReply& hostile : hostile_replies()) {
    // A new session id each round makes every stored end visible in its own entry, untouched by
    // earlier rounds.
    const std::string id = "s" + std::to_string(++round);
    track_codex_session(id);
    server.reply_with(hostile.reply);
    auto result = hook("codex", R"({"hook_event_name":"Stop","session_id":")" + id + R"("})");
    EXPECT_EQ(result.exit_code, 0) << hostile.name << ": " << result.err;
    EXPECT_EQ(result.out, "{}\n") << hostile.name;
    // Codex kills the process after 3 s: the end must be on disk by then.
    EXPECT_LT(result.elapsed, milliseconds(3000)) << hostile.name;
    EXPECT_LT(result.peak_rss_bytes, alone + kHostileReplyGrowthBound) << hostile.name;
    EXPECT_EQ(member_text(json_member(recovery_entry(id), "session"), "status"), "done")
        << hostile.name;
  }
}

TEST_F(CliTest, ADeliveredCodexEndAnsweredAfterAnInterimReplyIsNotStoredAgain) {
  track_codex_session("s1");
  const json tracked = recovery_entry("s1");
  FakeRpcServer server;
  server.write_runtime_file(home.path());
  // A 100 Continue interim reply comes before the real answer. The client must read past it to the
  // final value and treat the end as delivered, so nothing is stored.
  server.reply_with(interim_then_ok("HTTP/1.1 100 Continue\r\n\r\n", R"({"value":true})"));
  auto result = hook("codex", R"({"hook_event_name":"Stop","session_id":"s1"})");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "{}\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(json_equal(recovery_entry("s1"), tracked)) << dump_compact(recovery_entry("s1"));
}

TEST_F(CliTest, ARuntimeFileThatIsNoRegularFileMeansNoService) {
  const fs::path path = runtime_file_path(home.path());
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      // Opening a pipe for reading waits for a writer that never comes.
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno); }},
      {"a device", [&] { fs::create_symlink("/dev/zero", path); }},
      {"a socket",
       [&] {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // The length is checked before strcpy, since sun_path has a fixed size.
         ASSERT_LT(path.native().size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, path.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
             << std::strerror(errno);
         ::close(fd);
       }},
  };
  // The parent directory must exist for mkfifo, the symlink and bind.
  fs::create_directories(path.parent_path());
  for (const Case& c : cases) {
    fs::remove(path);
    c.make();
    const std::string stop = R"({"hook_event_name":"Stop","session_id":"s1"})";
    // Both commands get a 5 s timeout, but each must give up in under a second without reading
    // whatever sits at the path.
    for (const ProcessResult& result :
         {run({"hook", "--home", home.path().string()}, stop, {}, milliseconds(5000)),
          run({"custom-hook", "--home", home.path().string(), "--integration", "my-tool"}, "{}",
              {}, milliseconds(5000))}) {
      EXPECT_EQ(result.exit_code, 1) << c.name;
      EXPECT_EQ(result.err, "监听服务未启动\n") << c.name;
      EXPECT_LT(result.elapsed, milliseconds(1000)) << c.name;
    }
  }
}

TEST_F(CliTest, EmptyQuorvaneHomeWinsOverHome) {
  // With QUORVANE_HOME set to "", the `.quorvane` folder is the one in the
  // current folder, not the one in HOME.
  FakeRpcServer in_home;
  in_home.write_runtime_file(home.path());
  HomeFixture cwd;
  FakeRpcServer in_cwd;
  in_cwd.write_runtime_file(cwd.path());

  ProcessOptions options;
  options.args = {"hook"};
  options.env = base_env(dead_port_);
  // Set but empty, which differs from leaving QUORVANE_HOME unset.
  options.env.emplace_back("QUORVANE_HOME", "");
  options.env.emplace_back("HOME", home.path().string());
  options.cwd = cwd.path();
  options.stdin_bytes = "{}";
  EXPECT_EQ(run_process(options).exit_code, 0);
  EXPECT_EQ(in_cwd.requests().size(), 1u);
  EXPECT_EQ(in_home.requests().size(), 0u);
}

TEST_F(CliTest, CustomHookRefusesABadIdBeforeReadingInput) {
  FakeRpcServer server;
  server.write_runtime_file(home.path());
  const std::string h = home.path().string();
  // Cases: no --integration, the option without a value, uppercase, empty, a leading digit, an
  // underscore, 65 characters, and the `=` form, which is not accepted.
  const std::vector<std::vector<std::string>> cases = {
      {"custom-hook", "--home", h},
      {"custom-hook", "--home", h, "--integration"},
      {"custom-hook", "--home", h, "--integration", "Foo"},
      {"custom-hook", "--home", h, "--integration", ""},
      {"custom-hook", "--home", h, "--integration", "1tool"},
      {"custom-hook", "--home", h, "--integration", "a_b"},
      {"custom-hook", "--home", h, "--integration", "a" + std::string(64, 'b')},
      {"custom-hook", "--home", h, "--integration=my-tool"},
  };
  for (const auto& args : cases) {
    ProcessOptions options;
    options.args = args;
    options.env = base_env(dead_port_);
    options.stdin_path = home.path();  // a folder: reading it would fail differently
    auto result = run_process(options);
    EXPECT_EQ(result.exit_code, 1) << args.back();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kBadId) << args.back();
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CliTest, CustomHookDeliversAnyJsonValueUnchanged) {
  FakeRpcServer server;
  server.write_runtime_file(home.path());
  server.reply_with(200, R"({"value":{"outcome":"accepted"}})");
  // The payload is parsed and written back compact, so whitespace goes and 1.5 stays as written.
  // The one-letter id "a" in the first case is valid.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"( {"event": "start", "n": 1.5} )", R"({"event":"start","n":1.5})"},
      {"[1,\"x\"]", "[1,\"x\"]"},
      {"\"text\"", "\"text\""},
      {"null", "null"},
      {"false", "false"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto result = custom_hook(cases[i].first, i == 0 ? "a" : "my-tool");
    EXPECT_EQ(result.exit_code, 0) << cases[i].first;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), i + 1);
    // The request nests the integration id and the payload under payload, with keys sorted.
    EXPECT_EQ(requests[i].body,
              std::string(R"({"command":"custom_hook","payload":{"integration":")") +
                  (i == 0 ? "a" : "my-tool") + R"(","payload":)" + cases[i].second + "}}");
  }
}

TEST_F(CliTest, CustomHookReportsARejectedPayload) {
  FakeRpcServer server;
  server.write_runtime_file(home.path());
  struct Case {
    std::string reply;
    int exit_code;
    std::string err;
  };
  // A rejected outcome prints its reason and detail, and a missing detail leaves the brackets
  // empty. A non-string reason or detail is printed as compact JSON. Any other outcome, a
  // non-string outcome or a value that is not an object succeeds silently. An error member is
  // printed as is, with exit 1.
  const std::vector<Case> cases = {
      {R"({"value":{"outcome":"rejected","reason":"unknown_integration","detail":"未注册的自定义来源"}})",
       1, "事件未接收：unknown_integration（未注册的自定义来源）\n"},
      {R"({"value":{"outcome":"rejected","reason":"unknown_integration"}})", 1,
       "事件未接收：unknown_integration（）\n"},
      {R"({"value":{"outcome":"rejected","reason":7,"detail":{"a":1}}})", 1,
       "事件未接收：7（{\"a\":1}）\n"},
      {R"({"value":{"outcome":"ignored","reason":"no_rule"}})", 0, ""},
      {R"({"value":{"outcome":["rejected"]}})", 0, ""},
      {R"({"value":"rejected"})", 0, ""},
      {R"({"error":"采集器忙，请重试"})", 1, "采集器忙，请重试\n"},
  };
  for (const auto& c : cases) {
    server.reply_with(200, c.reply);
    auto result = custom_hook("{}");
    EXPECT_EQ(result.exit_code, c.exit_code) << c.reply;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(CliTest, CustomHookInputFailures) {
  struct Case {
    std::string input;
    std::string err;
  };
  // Empty input, whitespace only, two values, truncated JSON and invalid UTF-8 are all refused
  // before delivery. A valid {} then fails only because no service runs.
  const std::vector<Case> cases = {
      {"", "载荷必须是单个 JSON 值\n"},
      {"   ", "载荷必须是单个 JSON 值\n"},
      {"{} {}", "载荷必须是单个 JSON 值\n"},
      {"{\"a\":", "载荷必须是单个 JSON 值\n"},
      {"\"\xff\"", "载荷必须是单个 JSON 值\n"},
      {"{}", "监听服务未启动\n"},
  };
  for (const auto& c : cases) {
    auto result = custom_hook(c.input);
    EXPECT_EQ(result.exit_code, 1) << c.input;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err) << c.input;
  }

  ProcessOptions unreadable;
  unreadable.args = {"custom-hook", "--home", home.path().string(), "--integration", "my-tool"};
  unreadable.env = base_env(dead_port_);
  unreadable.stdin_path = home.path();
  auto result = run_process(unreadable);
  EXPECT_EQ(result.exit_code, 1);
  // Standard input is a directory, so the read fails with EISDIR, and that system error text is
  // printed.
  EXPECT_EQ(result.err, os_error_text(EISDIR) + "\n");
}

TEST_F(CliTest, CustomHookSizeLimitsCoverThePayloadAndTheWholeRequest) {
  FakeRpcServer server;
  server.write_runtime_file(home.path());
  server.reply_with(200, R"({"value":{"outcome":"accepted"}})");
  // Whitespace keeps the compact request well under the limit.
  const std::string padded_fits = "{}" + std::string(kMiB - 2, ' ');
  const std::string padded_over = "{}" + std::string(kMiB - 1, ' ');
  EXPECT_EQ(custom_hook(padded_fits).exit_code, 0);
  ASSERT_EQ(server.requests().size(), 1u);
  auto over = custom_hook(padded_over);
  EXPECT_EQ(over.exit_code, 1);
  EXPECT_EQ(over.err, kTooLarge);

  // A compact payload under 1 MiB whose request would be over it is refused
  // here rather than by the service's bare 413.
  const std::string wrapper =
      rpc_request_body("custom_hook", {{"integration", "my-tool"}, {"payload", ""}});
  const size_t room = kMaxRpcBodyBytes - wrapper.size();  // characters of the string payload
  const std::string exact = "\"" + std::string(room, 'x') + "\"";
  const std::string one_more = "\"" + std::string(room + 1, 'x') + "\"";
  // one_more stays under the input limit, so its refusal can only come from the request limit.
  ASSERT_LT(one_more.size(), kMiB);
  EXPECT_EQ(custom_hook(exact).exit_code, 0);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].body.size(), kMaxRpcBodyBytes);
  auto refused = custom_hook(one_more);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, kTooLarge);
  // A refused request is never sent.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(CliTest, CustomHookDeliveryFailuresAreReported) {
  FakeRpcServer server;
  server.write_runtime_file(home.path());
  server.reply_with(403, "");
  auto result = custom_hook("{}");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "监听服务连接失败\n");
}

TEST_F(CliTest, SlowCustomHookWaitsTwelveSecondsForASilentService) {
  FakeRpcServer server;
  server.never_answer();
  server.write_runtime_file(home.path());
  auto result = custom_hook("{}");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "监听服务连接失败\n");
  // The command waits out its full 12 s limit and adds at most about two seconds for process start
  // and end.
  EXPECT_GE(result.elapsed, milliseconds(11950));
  EXPECT_LT(result.elapsed, milliseconds(14000));
}

TEST(IdeEditionTest, ClassifyFollowsTheRuleOrder) {
  struct Case {
    std::string text;
    std::optional<std::string> edition;
  };
  // Domestic rules are tried first, so a domestic marker wins even beside the international bundle
  // id. The joined ZephrinCN form matches in any case, but "Zephrin CN" with a blank needs that
  // exact case. The .app path needs exactly /Applications/Zephrin.app or a backslash form. The
  // Application Support match needs a separator on both sides of Zephrin.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"com.example.editor", std::nullopt},
      {" ZEPHRINCN", "domestic"},
      {"/Applications/ZephrinCN.app com.cardale.zephrin", "domestic"},
      {"Zephrin CN", "domestic"},
      {"zephrin cn", std::nullopt},
      {" COM.CARDALE.ZEPHRIN", "international"},
      {"/Applications/Zephrin.app/Contents", "international"},
      {"/applications/zephrin.app", std::nullopt},
      {"C:\\Apps\\Zephrin.app", "international"},
      {"/Users/u/Library/Application Support/Zephrin/x", "international"},
      {"C:\\Users\\u\\Application Support\\Zephrin\\x", "international"},
      {"Application Support/Zephrin", std::nullopt},
      {"Zephrin.app", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_ide_edition(c.text), c.edition) << c.text;
}

TEST(IdeEditionTest, DetectJoinsTheIdeVariablesThatHoldText) {
  // The process's own values are saved, so the environment can be restored after detection runs
  // in-process.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : kEditionVariables) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    ::unsetenv(name);
  }
  EXPECT_EQ(detect_ide_edition(), std::nullopt);
  // Each value is preceded by a blank, so a rule can match across two.
  ::setenv("VSCODE_CODE_CACHE_PATH", "Zephrin", 1);
  ::setenv("VSCODE_NLS_CONFIG", "CN", 1);
  // The values are joined as " Zephrin CN", which matches the domestic rule with a blank.
  EXPECT_EQ(detect_ide_edition(), "domestic");
  // A value that is not valid text is left out.
  ::setenv("__CFBundleIdentifier", "com.cardale.zephrin\xff", 1);
  ::unsetenv("VSCODE_NLS_CONFIG");
  // The invalid identifier is dropped, and with VSCODE_NLS_CONFIG unset the remaining " Zephrin"
  // matches nothing.
  EXPECT_EQ(detect_ide_edition(), std::nullopt);
  ::setenv("XPC_SERVICE_NAME", "application.com.cardale.zephrin.1", 1);
  EXPECT_EQ(detect_ide_edition(), "international");
  // Each variable is restored to its saved value or unset, so later tests in the same process see
  // the original environment.
  for (const auto& [name, value] : saved) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

}  // namespace
