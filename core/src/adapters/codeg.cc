#include "adapters/codeg.h"

#include "adapters/host.h"

CodegState new_codeg_state() { return {}; }

void set_codeg_webhook_url(AdapterHost& host, const std::string& url) {
  host.codeg_state.webhook_url = url;
  host.codeg_state.webhook_synced = false;
  host.codeg_state.aligned = false;
}

void set_codeg_event_sink(AdapterHost& host, CodegEventSink sink) {
  host.codeg_state.event_sink = std::move(sink);
}

// Not built yet: there are no streams and nothing was registered.
void stop_codeg(AdapterHost& host) { host.session_hub.thread_ids.clear(); }

std::expected<void, std::string> sync_codeg_webhook(AdapterHost&) { return {}; }

// Not built yet: there is no web-service client, so Codeg's webhook list can
// never be read, which is what the status then says.
std::expected<std::pair<std::string, std::string>, std::string> codeg_webhook_status(
    AdapterHost&) {
  return std::pair<std::string, std::string>("unavailable", "Codeg Web Service 不可用");
}

bool handle_codeg_webhook(AdapterHost&, const json&) { return false; }

bool handle_codeg_stream_message(AdapterHost&, const json&) { return false; }

bool is_codeg_codex_delegate(AdapterHost&, const std::string&) { return false; }
