#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "client.h"
#include "codex_recovery.h"
#include "custom/template.h"
#include "home.h"
#include "json_util.h"
#include "lib.h"
#include "platform.h"
#include "serve.h"

namespace {

constexpr size_t kMaxPayloadBytes = 1048576;

using Clock = std::chrono::steady_clock;

// Codex kills a hook process after the 3 s its installed entries allow. An
// end the service does not confirm must still be stored offline before
// that, so its delivery gets less than the usual 3 s; a working service
// confirms a Codex hook, or says it could not, within about 2 s.
constexpr auto kCodexEndDeliveryLimit = std::chrono::milliseconds(2400);

// The agent's clock runs from the start of the process, not from the moment
// the payload has been read: a delivery gets what is left of its limit.
std::chrono::milliseconds time_left(std::chrono::milliseconds limit, Clock::time_point started) {
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  return std::max(limit - spent, std::chrono::milliseconds(0));
}

constexpr std::string_view kUsage = "quorvane-runtime serve | hook | custom-hook";
constexpr std::string_view kBadIntegrationId =
    "custom-hook 需要 --integration <id>，id 必须匹配 [a-z][a-z0-9-]{0,63}";
constexpr std::string_view kPayloadTooLarge = "载荷超过 1 MiB 上限";
constexpr std::string_view kNotOneJsonValue = "载荷必须是单个 JSON 值";

// The variables, in this order, through which the IDE's editions give
// themselves away in the environment of their hooks.
constexpr std::string_view kEditionVariables[] = {
    "__CFBundleIdentifier", "XPC_SERVICE_NAME", "VSCODE_IPC_HOOK", "VSCODE_CODE_CACHE_PATH",
    "VSCODE_NLS_CONFIG"};

struct StdinBytes {
  std::string bytes;
  int error = 0;  // errno of a failed read; the bytes before it are kept
};

// Reads until end of input, an error, or `max_bytes`; nothing past that
// limit is taken from the stream.
StdinBytes read_stdin(size_t max_bytes) {
  // Unbuffered, so stdio does not read ahead past the limit.
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  StdinBytes in;
  char chunk[65536];
  while (in.bytes.size() < max_bytes) {
    size_t want = std::min(sizeof chunk, max_bytes - in.bytes.size());
    errno = 0;
    size_t got = std::fread(chunk, 1, want, stdin);
    in.bytes.append(chunk, got);
    if (got == want) continue;
    if (std::ferror(stdin)) in.error = errno != 0 ? errno : EIO;
    break;
  }
  return in;
}

// The answer that tells the calling agent the hook was handled. A failed
// flush is of no concern to the agent, so it is ignored.
void write_answer() {
  std::fputs("{}\n", stdout);
  std::fflush(stdout);
}

int fail_with(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  return 1;
}

int run_hook(const std::vector<std::string>& args) {
  const auto started = Clock::now();
  StdinBytes input = read_stdin(kMaxPayloadBytes);  // a read error keeps what came before it
  const std::string source = option_value(args, "--source").value_or("codex");
  const bool answers_first = source == "mallowen" || source == "zephrin-ide";
  // These agents wait on the answer; give it before any parsing or network.
  if (answers_first) write_answer();

  auto parsed = parse_json(input.bytes);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return 0;
  json payload = parsed->is_null() ? json::object() : std::move(*parsed);

  const bool end_event =
      source == "codex" &&
      is_codex_end_event(first_string_field(payload, "hook_event_name", "hookEventName"));
  payload["agent_source"] = source;
  if (auto edition = option_value(args, "--edition")) {
    payload["agent_edition"] = *edition;
  } else if (source == "zephrin-ide") {
    const json& known = json_member(payload, "agent_edition");
    if (!(known.is_string() && !known.get_ref<const std::string&>().empty())) {
      if (auto detected = detect_ide_edition()) payload["agent_edition"] = *detected;
    }
  }

  // The service reads the request with the nesting limit this process read
  // the payload with, and the request wraps the payload a level deeper: one
  // the service could not read is as unusable as a payload that is no JSON.
  if (json_nesting_exceeds(rpc_request_body("hook", payload), kMaxJsonDepth)) return 0;

  const fs::path home = resolve_home_dir(args);
  if (!end_event) {
    (void)call_rpc(home, "hook", payload, time_left(rpc_time_limit("hook"), started));
    return 0;
  }
  auto delivered = call_rpc(home, "hook", payload, time_left(kCodexEndDeliveryLimit, started));
  if (delivered) {
    write_answer();
    return 0;
  }
  // The service never saw the end of this round: keep it in the recovery
  // file so the service picks it up when it next starts.
  auto stored = persist_codex_end_event(home, payload);
  if (!stored) {
    return fail_with(delivered.error() + "; 离线结束事件保存失败：" + stored.error());
  }
  if (!*stored) return fail_with(delivered.error());
  write_answer();
  return 0;
}

int run_custom_hook(const std::vector<std::string>& args) {
  const auto started = Clock::now();
  const std::string id = option_value(args, "--integration").value_or("");
  if (!is_valid_custom_id(id)) return fail_with(kBadIntegrationId);

  // One byte past the limit tells an oversized payload from one that fits.
  StdinBytes input = read_stdin(kMaxPayloadBytes + 1);
  if (input.error != 0) return fail_with(os_error_text(input.error));
  if (input.bytes.size() > kMaxPayloadBytes) return fail_with(kPayloadTooLarge);
  auto value = parse_json(input.bytes);
  if (!value) return fail_with(kNotOneJsonValue);

  json hook_payload = json::object();
  hook_payload["integration"] = id;
  hook_payload["payload"] = std::move(*value);
  // The service refuses a whole request over the limit with a bare 413,
  // which would reach the user as a connection failure; the compact request
  // can outgrow its payload (the wrapper, `1e5` written as `100000.0`). It
  // also nests two levels deeper than the payload, and the service reads it
  // with the limit this process read the payload with.
  const std::string request = rpc_request_body("custom_hook", hook_payload);
  if (request.size() > kMaxRpcBodyBytes) return fail_with(kPayloadTooLarge);
  if (json_nesting_exceeds(request, kMaxJsonDepth)) return fail_with(kNotOneJsonValue);

  auto reply = call_rpc(resolve_home_dir(args), "custom_hook", hook_payload,
                        time_left(rpc_time_limit("custom_hook"), started));
  if (!reply) return fail_with(reply.error());
  if (json_equal(json_member(*reply, "outcome"), json("rejected"))) {
    return fail_with("事件未接收：" + value_text(json_member(*reply, "reason")) + "（" +
                     value_text(json_member(*reply, "detail")) + "）");
  }
  return 0;
}

}  // namespace

int run_cli(const std::vector<std::string>& args) {
  const std::string command = args.size() > 1 ? args[1] : "";
  if (command == "serve") {
    auto served = run_serve(args);
    if (served) return 0;
    fail_with(served.error());
    // A failure after start-up may leave the collector running, detached:
    // end the process now rather than run static destructors under it.
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (command == "hook") return run_hook(args);
  if (command == "custom-hook") return run_custom_hook(args);
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  std::fputc('\n', stderr);
  return 0;
}

std::optional<std::string> detect_ide_edition() {
  std::string joined;
  for (std::string_view name : kEditionVariables) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) continue;
    std::string_view text(value);
    if (sanitize_utf8(text) != text) continue;  // not valid text
    joined += ' ';
    joined += text;
  }
  return classify_ide_edition(joined);
}

std::optional<std::string> classify_ide_edition(std::string_view text) {
  const std::string lower = ascii_lower(std::string(text));
  struct Rule {
    bool in_lower;
    std::string_view needle;
    std::string_view edition;
  };
  static constexpr Rule kRules[] = {
      {true, "zephrincn", "domestic"},
      {false, "Zephrin CN", "domestic"},
      {true, "com.cardale.zephrin", "international"},
      {false, "/Zephrin.app", "international"},
      {false, "\\Zephrin.app", "international"},
      {false, "Application Support/Zephrin/", "international"},
      {false, "Application Support\\Zephrin\\", "international"},
  };
  for (const Rule& rule : kRules) {
    std::string_view haystack = rule.in_lower ? std::string_view(lower) : text;
    if (haystack.find(rule.needle) != std::string_view::npos) return std::string(rule.edition);
  }
  return std::nullopt;
}
