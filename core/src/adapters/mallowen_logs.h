// Mallowen's sandbox-approval logs. Mallowen writes a line when a sandboxed
// tool run waits for the user's approval and another when the user approves
// or rejects it; this module follows the `*.log` files of the `logs` folders
// in `.mallowen-ai` and `.mallowen` of the home directory and turns those
// lines into a `wait` and its `resolve` on the Mallowen session they name.
// The files are Mallowen's: they are only read, from where the last look
// stopped, and never trusted to be well-formed or valid UTF-8.
//
// Callers: the source poll and the Mallowen hook handler, both on the
// collector thread; the watch lives in the adapter host.
#ifndef QUORVANE_CORE_ADAPTERS_MALLOWEN_LOGS_H_
#define QUORVANE_CORE_ADAPTERS_MALLOWEN_LOGS_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

struct AdapterHost;

// Scanning is cheap only because of these bounds: at most one scan per
// interval, only files changed recently, at most so many bytes per file and
// scan (a larger backlog is read over several scans).
constexpr int64_t kApprovalScanIntervalMs = 10'000;
constexpr int64_t kApprovalLogMaxAgeMs = 600'000;
constexpr uint64_t kApprovalLogReadBytes = 1u << 20;
// Approval and session ids are short tokens; a longer field is not one of
// Mallowen's and is ignored, so a garbled log cannot fill the table.
constexpr size_t kMaxApprovalFieldBytes = 256;
// Approvals whose answer is never logged would stay for the life of the
// service; past this many the one enqueued longest ago is forgotten.
constexpr size_t kMaxPendingApprovals = 4096;

struct MallowenApprovalLogWatch {
  std::map<fs::path, uint64_t> read_offsets;              // next read position per file
  std::map<fs::path, uint64_t> scanned_sizes;             // size per file at the last scan
  std::map<std::string, std::string> pending_approvals;   // approval id -> session id
  std::deque<std::string> pending_order;                  // their ids, oldest enqueue first
  uint64_t last_scan_at = 0;                              // Unix ms of the last scan
  bool baseline_taken = false;                            // the first scan only notes ends
};

enum class ApprovalLogKind { kNothing, kPending, kResolved };

struct ApprovalLogEvent {
  ApprovalLogKind kind = ApprovalLogKind::kNothing;
  std::string tool;     // pending only
  std::string id;       // pending and resolved
  std::string session;  // pending only
};

// Follows the log files while some Mallowen session waits or runs, unless
// `sources.mallowen.logWatch` is false; throttles itself. `now` stands in
// for the clock (the throttle, the age of files and the events' time).
void scan_approval_logs(AdapterHost& host, uint64_t now);

// Appends the `*.log` files (extension exactly `log`) of `folder` and of
// its immediate subfolders, in listing order. A folder that cannot be
// listed adds nothing.
void list_log_files(const fs::path& folder, std::vector<fs::path>& files);

// One line of a log: an enqueued approval, an approval or rejection, or
// nothing.
[[nodiscard]] ApprovalLogEvent parse_approval_log_line(std::string_view line);

// The trimmed text after the first `key` up to the next comma; none when
// `key` does not occur. May be empty.
std::optional<std::string> log_field_value(std::string_view text, std::string_view key);

#endif  // QUORVANE_CORE_ADAPTERS_MALLOWEN_LOGS_H_
