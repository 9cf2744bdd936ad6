#include "snapshot.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "lib.h"

namespace {

bool is_codex_thread_of_codeg(const json& session, const SessionHub& hub,
                              const std::set<std::string>& external_ids) {
  const std::string id = member_text(session, "sessionId");
  return external_ids.contains(strip_thread_prefixes(id)) || is_codeg_driven_thread(hub, id);
}

bool is_path_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The last named component of a path written with `/` or `\`. A drive
// (`C:`) or share (`\\server\share`) prefix is no component of its own, so
// a bare root, drive or share has none; nor has a path ending in `..`,
// whose name is not known without the file system.
std::optional<std::string> last_path_component(std::string_view path) {
  size_t pos = 0;
  if (path.size() >= 2 && is_path_separator(path[0]) && is_path_separator(path[1])) {
    pos = 2;
    for (int part = 0; part < 2; ++part) {  // server, then share
      while (pos < path.size() && !is_path_separator(path[pos])) ++pos;
      while (pos < path.size() && is_path_separator(path[pos])) ++pos;
    }
  } else if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
    pos = 2;
  }
  std::string_view last;
  while (pos < path.size()) {
    size_t end = pos;
    while (end < path.size() && !is_path_separator(path[end])) ++end;
    std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") last = part;
    pos = end + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

bool has_items(const json& v) { return v.is_array() && !v.empty(); }

// The first time `t` at which the rules' `saturating_sub(t, at) > limit`
// holds; nullopt when no time does.
std::optional<int64_t> first_time_past(int64_t at, int64_t limit) {
  if (at > std::numeric_limits<int64_t>::max() - limit - 1) return std::nullopt;
  return at + limit + 1;
}

}  // namespace

json make_session_view(const json& session, uint64_t now_u) {
  const int64_t now = clamp_to_signed(now_u);
  json view = session.is_object() ? session : json::object();

  if (auto it = view.find("pending"); it != view.end() && it->is_array()) {
    json kept = json::array();
    for (json& item : *it) {
      const json& optional = json_member(item, "optional");
      const int64_t at = json_time(json_member(item, "ts"));
      if (optional.is_boolean() && optional.get<bool>() &&
          saturating_sub(now, at) > kOptionalWaitLapseMs)
        continue;
      kept.push_back(std::move(item));
    }
    *it = std::move(kept);
  }
  const bool waiting = has_items(json_member(view, "pending"));
  if (is_json_text(json_member(view, "status"), "wait") && !waiting) view["status"] = "running";

  // Only a session known to wait for nothing looks idle; a record without a
  // `pending` array says nothing about that.
  const json& pending = json_member(view, "pending");
  const bool nothing_pending = pending.is_array() && pending.empty();
  const int64_t updated = json_time(json_member(view, "updatedAt"));
  const bool stale = !has_terminal_status(view) && nothing_pending &&
                     saturating_sub(now, updated) > kStaleSessionMs;

  std::optional<std::string> project = last_path_component(member_text(view, "cwd"));
  if (!project) {
    const json& source = json_member(view, "source");
    project = source.is_string() ? source.get<std::string>() : std::string();
  }
  view["project"] = std::move(*project);
  view["stale"] = stale;
  if (stale) view["status"] = "unknown";

  view["elapsed"] = elapsed_seconds(json_i64(json_member(view, "startedAt")),
                                    json_i64(json_member(view, "endedAt")), now);
  view["progress"] = nullptr;
  return view;
}

double elapsed_seconds(std::optional<int64_t> started_at, std::optional<int64_t> ended_at,
                       int64_t now) {
  const int64_t ran = saturating_sub(ended_at.value_or(now), started_at.value_or(now));
  return ran < 0 ? 0.0 : static_cast<double>(ran) / 1000.0;
}

std::optional<int64_t> next_view_change(const json& session, uint64_t now_u) {
  const int64_t now = clamp_to_signed(now_u);
  const json& pending = json_member(session, "pending");
  std::optional<int64_t> next_lapse;
  bool waits_for_good = false;  // an item that is no optional wait never lapses
  if (pending.is_array()) {
    for (const json& item : pending) {
      const json& optional = json_member(item, "optional");
      if (!optional.is_boolean() || !optional.get<bool>()) {
        waits_for_good = true;
        continue;
      }
      const std::optional<int64_t> lapse =
          first_time_past(json_time(json_member(item, "ts")), kOptionalWaitLapseMs);
      if (lapse && *lapse <= now) continue;  // already gone from the view
      if (!lapse) waits_for_good = true;
      else if (!next_lapse || *lapse < *next_lapse) next_lapse = lapse;
    }
  }
  // Each lapse changes `pending`; staleness needs every wait gone first.
  if (next_lapse) return next_lapse;
  if (!pending.is_array() || waits_for_good || has_terminal_status(session)) return std::nullopt;
  const std::optional<int64_t> stale_at =
      first_time_past(json_time(json_member(session, "updatedAt")), kStaleSessionMs);
  if (!stale_at || *stale_at <= now) return std::nullopt;
  return stale_at;
}

std::string synthetic_wait_id(const json& view, const json& item) {
  return dump_compact(json::array(
      {json_member(view, "id"), json_member(view, "roundId"), "wait", json_member(item, "id")}));
}

json synthetic_wait_event(const json& view, const json& item, std::string id) {
  return {
      {"id", std::move(id)},
      {"sessionId", json_member(view, "id")},
      {"roundId", json_member(view, "roundId")},
      {"kind", "wait"},
      {"ts", json_member(item, "ts")},
      {"historical", true},
      {"title", json_member(view, "title")},
  };
}

std::set<std::string> collect_codeg_thread_ids(const SessionTable& sessions) {
  std::set<std::string> ids;
  for (const auto& [key, session] : sessions) {
    if (!is_json_text(json_member(session, "source"), "codeg")) continue;
    std::string id = strip_thread_prefixes(member_text(session, "externalId"));
    if (!id.empty()) ids.insert(std::move(id));
  }
  return ids;
}

bool is_visible_session(const json& session, const SessionHub& hub,
                        const std::set<std::string>& external_ids) {
  if (!is_json_text(json_member(session, "source"), "codex")) return true;
  return !is_codex_thread_of_codeg(session, hub, external_ids);
}

bool is_visible_event(const json& event, const SessionHub& hub,
                      const std::set<std::string>& external_ids) {
  const std::string key = member_text(event, "sessionId");
  if (auto it = hub.sessions.find(key); it != hub.sessions.end()) {
    if (!is_json_text(json_member(it->second, "source"), "codex")) return true;
    return !is_codex_thread_of_codeg(it->second, hub, external_ids);
  }
  // The session is gone, so its Codeg counterpart may be too: only the
  // remembered thread ids still tell.
  std::string_view rest = key;
  if (rest.starts_with("codex:")) rest.remove_prefix(6);
  return !is_codeg_driven_thread(hub, rest);
}

json build_snapshot(const SessionHub& hub) { return build_snapshot(hub, now_ms()); }

json build_snapshot(const SessionHub& hub, uint64_t now) {
  const std::set<std::string> external_ids = collect_codeg_thread_ids(hub.sessions);

  std::vector<json> views;
  for (const auto& [key, session] : hub.sessions)
    if (is_visible_session(session, hub, external_ids))
      views.push_back(make_session_view(session, now));
  // Stable, so sessions updated at the same time stay in key order.
  std::stable_sort(views.begin(), views.end(), [](const json& a, const json& b) {
    return json_time(json_member(a, "updatedAt")) > json_time(json_member(b, "updatedAt"));
  });

  json events = json::array();
  std::set<std::string> event_ids;
  for (const json& entry : hub.events) {
    if (!is_visible_event(entry, hub, external_ids)) continue;
    if (const json& id = json_member(entry, "id"); id.is_string())
      event_ids.insert(id.get<std::string>());
    events.push_back(entry);
  }

  // A pending wait whose log entry was dropped (or that was restored with
  // its session) is still announced, as a past event.
  for (const json& view : views) {
    const json& pending = json_member(view, "pending");
    if (!pending.is_array()) continue;
    for (const json& item : pending) {
      std::string id = synthetic_wait_id(view, item);
      if (!event_ids.insert(id).second) continue;
      events.push_back(synthetic_wait_event(view, item, std::move(id)));
    }
  }

  json sources = json::object();
  for (const auto& [name, status] : hub.sources) sources[name] = status;

  json sessions = json::array();
  for (json& view : views) sessions.push_back(std::move(view));

  return {
      {"version", 1},
      {"ready", hub.ready},
      {"ts", now},
      {"sources", std::move(sources)},
      {"sessions", std::move(sessions)},
      {"events", std::move(events)},
  };
}
