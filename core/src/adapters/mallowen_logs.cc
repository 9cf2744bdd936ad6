#include "adapters/mallowen_logs.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "adapters/host.h"
#include "hub.h"
#include "lib.h"

namespace {

constexpr std::string_view kSource = "mallowen";

constexpr std::string_view kEnqueueMarker =
    "[enqueueSandboxApproval] Enqueued sandbox approval: ";
constexpr std::string_view kApproveMarker = "[Approve] User approved tool: ";
constexpr std::string_view kRejectMarker = "[Reject] User rejected tool: ";
constexpr std::string_view kResolvedIdKey = ", id: ";
constexpr std::string_view kWaitTextPrefix = "Mallowen 沙箱审批待确认：";

// Mallowen's two data folders, international edition first.
constexpr std::string_view kDataFolders[] = {".mallowen-ai", ".mallowen"};

bool has_log_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, name.npos, "log") == 0;
}

// Whether `path`, links followed, is a regular file named `*.log`.
bool is_log_file(const fs::path& path) {
  std::error_code ec;
  return has_log_extension(path) && fs::is_regular_file(path, ec);
}

// Calls `visit` with each entry's path; an unlistable folder visits nothing,
// and a listing that fails midway stops there.
template <typename Visit>
void for_each_entry(const fs::path& folder, Visit visit) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) visit(it->path());
}

bool scanner_switched_off(const AdapterHost& host) {
  const json& log_watch =
      json_member(json_member(json_member(host.settings, "sources"), kSource), "logWatch");
  return log_watch.is_boolean() && !log_watch.get<bool>();
}

// Approvals only matter while a Mallowen session is live.
bool has_live_session(const SessionHub& hub) {
  return std::any_of(hub.sessions.begin(), hub.sessions.end(), [](const auto& entry) {
    const json& record = entry.second;
    if (member_text(record, "source") != kSource) return false;
    const std::string status = member_text(record, "status");
    return status == "wait" || status == "running";
  });
}

// The part of what was read that ends with the last line feed. A line still
// being written, or cut by the read limit, is left for the next scan, so
// its id is never read in half. A read limit's worth of bytes without any
// line feed is taken whole, or the file could never move on.
size_t complete_lines_length(std::string_view bytes) {
  const size_t last_feed = bytes.rfind('\n');
  if (last_feed != std::string_view::npos) return last_feed + 1;
  return bytes.size() >= kApprovalLogReadBytes ? bytes.size() : 0;
}

// A last line without its line feed is taken once the file has stopped
// growing and the line reads as a whole record: Mallowen may never write
// the line feed, and the approval wait would be missed. The line feed that
// may still come then starts an empty line, so the record is not read
// twice.
bool is_finished_last_line(std::string_view tail, bool file_stopped_growing) {
  if (tail.empty() || !file_stopped_growing) return false;
  return parse_approval_log_line(sanitize_utf8(tail)).kind != ApprovalLogKind::kNothing;
}

void forget_pending_approval(MallowenApprovalLogWatch& watch, const std::string& id) {
  watch.pending_approvals.erase(id);
  std::erase(watch.pending_order, id);
}

// An approval enqueued again counts from its latest enqueue.
void remember_pending_approval(MallowenApprovalLogWatch& watch, const std::string& id,
                               const std::string& session) {
  forget_pending_approval(watch, id);
  if (watch.pending_approvals.size() >= kMaxPendingApprovals) {
    watch.pending_approvals.erase(watch.pending_order.front());
    watch.pending_order.pop_front();
  }
  watch.pending_approvals[id] = session;
  watch.pending_order.push_back(id);
}

bool is_usable_field(const std::string& value) {
  return !value.empty() && value.size() <= kMaxApprovalFieldBytes;
}

void apply_log_line(AdapterHost& host, std::string_view line, int64_t now) {
  ApprovalLogEvent parsed = parse_approval_log_line(line);
  MallowenApprovalLogWatch& watch = host.mallowen_log_watch;
  SessionHub& hub = host.session_hub;
  if (parsed.kind == ApprovalLogKind::kPending) {
    if (!is_usable_field(parsed.id) || !is_usable_field(parsed.session)) return;
    remember_pending_approval(watch, parsed.id, parsed.session);
    if (!hub.sessions.contains(session_key(kSource, parsed.session))) return;
    const std::string tool = truncate_bytes(parsed.tool, kMaxApprovalFieldBytes);
    json event = json::object();
    event["source"] = kSource;
    event["sessionId"] = parsed.session;
    event["type"] = "wait";
    event["callId"] = parsed.id;
    event["tool"] = tool;
    event["text"] = std::string(kWaitTextPrefix) + tool;
    event["ts"] = now;
    // Stamped with the scan's time, the wait is stale only under a clock
    // set back; the approval stays remembered for its resolution either way.
    (void)apply_event(hub, std::move(event));
  } else if (parsed.kind == ApprovalLogKind::kResolved) {
    auto found = watch.pending_approvals.find(parsed.id);
    if (found == watch.pending_approvals.end()) return;
    const std::string session = std::move(found->second);
    forget_pending_approval(watch, parsed.id);
    if (!hub.sessions.contains(session_key(kSource, session))) return;
    json event = json::object();
    event["source"] = kSource;
    event["sessionId"] = session;
    event["type"] = "resolve";
    event["callId"] = parsed.id;
    event["ts"] = now;
    (void)apply_event(hub, std::move(event));
  }
}

// Splits at line feeds, dropping one carriage return per line; the empty
// rest after a final line feed is no line.
void apply_log_text(AdapterHost& host, std::string_view text, int64_t now) {
  while (!text.empty()) {
    const size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    apply_log_line(host, line, now);
  }
}

// Reads what was appended to one file since the last scan and applies it.
void scan_log_file(AdapterHost& host, const fs::path& file, int64_t now) {
  MallowenApprovalLogWatch& watch = host.mallowen_log_watch;
  std::expected<FileInfo, std::string> info = file_info(file);
  if (!info) return;
  auto scanned = watch.scanned_sizes.find(file);
  const bool stopped_growing =
      scanned != watch.scanned_sizes.end() && scanned->second == info->size;
  watch.scanned_sizes[file] = info->size;
  if (!watch.baseline_taken) {
    watch.read_offsets[file] = info->size;
    return;
  }

  auto known = watch.read_offsets.find(file);
  uint64_t start = known == watch.read_offsets.end() ? 0 : known->second;
  if (info->size < start) start = 0;  // truncated or replaced: read it anew
  if (info->size <= start ||
      info->modified_ms < 0 ||  // before 1970: no usable time
      info->modified_ms <= saturating_sub(now, kApprovalLogMaxAgeMs)) {
    watch.read_offsets[file] = start;
    return;
  }

  std::expected<std::string, std::string> bytes =
      read_regular_file_range(file, start, kApprovalLogReadBytes);
  if (!bytes) return;  // tried again at the next scan, from the same place
  size_t taken = complete_lines_length(*bytes);
  const bool read_to_end = start + bytes->size() == info->size;
  if (read_to_end &&
      is_finished_last_line(std::string_view(*bytes).substr(taken), stopped_growing))
    taken = bytes->size();
  watch.read_offsets[file] = start + taken;
  apply_log_text(host, sanitize_utf8(std::string_view(*bytes).substr(0, taken)), now);
}

}  // namespace

void scan_approval_logs(AdapterHost& host, uint64_t now) {
  if (scanner_switched_off(host)) return;
  if (!has_live_session(host.session_hub)) return;

  MallowenApprovalLogWatch& watch = host.mallowen_log_watch;
  const int64_t now_signed = clamp_to_signed(now);
  if (watch.baseline_taken) {
    const int64_t since = saturating_sub(now_signed, clamp_to_signed(watch.last_scan_at));
    // A clock set back makes the difference negative; waiting for it to
    // catch up would stop the scans for as long as it was set back.
    if (since >= 0 && since < kApprovalScanIntervalMs) return;
  }
  watch.last_scan_at = now;

  std::vector<fs::path> files;
  for (std::string_view data_folder : kDataFolders)
    list_log_files(host.home / data_folder / "logs", files);
  for (const fs::path& file : files) scan_log_file(host, file, now_signed);
  watch.baseline_taken = true;
}

void list_log_files(const fs::path& folder, std::vector<fs::path>& files) {
  for_each_entry(folder, [&](const fs::path& entry) {
    std::error_code ec;
    if (fs::is_directory(entry, ec)) {
      for_each_entry(entry, [&](const fs::path& inner) {
        if (is_log_file(inner)) files.push_back(inner);
      });
    } else if (is_log_file(entry)) {
      files.push_back(entry);
    }
  });
}

ApprovalLogEvent parse_approval_log_line(std::string_view line) {
  ApprovalLogEvent result;
  if (size_t at = line.find(kEnqueueMarker); at != std::string_view::npos) {
    // Each field is looked up in the whole rest, so their order is free.
    const std::string_view rest = line.substr(at + kEnqueueMarker.size());
    std::optional<std::string> tool = log_field_value(rest, "tool=");
    std::optional<std::string> id = log_field_value(rest, ", id=");
    std::optional<std::string> session = log_field_value(rest, ", session=");
    if (!tool || tool->empty() || !id || id->empty() || !session || session->empty())
      return result;
    result.kind = ApprovalLogKind::kPending;
    result.tool = std::move(*tool);
    result.id = std::move(*id);
    result.session = std::move(*session);
    return result;
  }

  std::string_view rest;
  if (size_t at = line.find(kApproveMarker); at != std::string_view::npos) {
    rest = line.substr(at + kApproveMarker.size());
  } else if (size_t at2 = line.find(kRejectMarker); at2 != std::string_view::npos) {
    rest = line.substr(at2 + kRejectMarker.size());
  } else {
    return result;
  }
  const size_t key = rest.find(kResolvedIdKey);
  if (key == std::string_view::npos) return result;
  const std::string tool = trim_unicode(rest.substr(0, key));
  const std::string_view after = rest.substr(key + kResolvedIdKey.size());
  std::string id = trim_unicode(after.substr(0, after.find(',')));
  if (tool.empty() || id.empty()) return result;
  result.kind = ApprovalLogKind::kResolved;
  result.id = std::move(id);
  return result;
}

std::optional<std::string> log_field_value(std::string_view text, std::string_view key) {
  const size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view after = text.substr(at + key.size());
  return trim_unicode(after.substr(0, after.find(',')));
}
