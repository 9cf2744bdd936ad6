/*
 * Tests for the adapter that turns sandbox-approval lines in Mallowen's log files into waits on
 * Mallowen sessions. Single lines go through parse_approval_log_line and log_field_value, and
 * files are found and read through list_log_files and read_regular_file_range. scan_approval_logs
 * drives both against an AdapterHost. It keeps its state in host->mallowen_log_watch (baseline
 * flag, last scan time, per-file read offsets, and a table from approval id to session) and
 * applies waits and resolves to host->session_hub. The first scan only records where each file
 * ends, and later scans at least 10 s apart read whole appended lines.
 */
#include "adapters/mallowen_logs.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/home_fixture.h"
#include "support/host_fixture.h"
#include "support/json_is.h"
#include "support/names.h"

#include "adapters/host.h"
#include "hub.h"
#include "json_util.h"
#include "lib.h"
#include "settings.h"

namespace {

// A fixed clock in Unix milliseconds. kNowSigned is the same instant as int64_t, for mtimes and
// event timestamps.
constexpr uint64_t kNow = 1'700'000'000'000;
constexpr int64_t kNowSigned = 1'700'000'000'000;

// The markers the parser looks for, matched case-sensitively and anywhere in a line. A wait's text
// is kWaitPrefix followed by the tool name.
constexpr const char* kEnqueue = "[enqueueSandboxApproval] Enqueued sandbox approval: ";
constexpr const char* kApprove = "[Approve] User approved tool: ";
constexpr const char* kReject = "[Reject] User rejected tool: ";
constexpr const char* kWaitPrefix = "Mallowen 沙箱审批待确认：";

// Builds a whole enqueue record ending in a line feed, with a timestamp and level before the
// marker. Fields come in the order tool, id, session.
std::string enqueue_line(const std::string& id, const std::string& session,
                         const std::string& tool = "Bash") {
  return "2024-05-01 10:00:00 [info] " + std::string(kEnqueue) + "tool=" + tool + ", id=" + id +
         ", session=" + session + "\n";
}
// Builds a whole approve record in the resolve form, "tool, id: value".
std::string approve_line(const std::string& id) {
  return "2024-05-01 10:00:01 [info] " + std::string(kApprove) + "Bash, id: " + id + "\n";
}

// Opens in binary append mode so that CR LF pairs and invalid bytes reach the file unchanged. The
// ASSERT returns only from this helper, though its failure still counts against the test.
void append(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  ASSERT_TRUE(out) << file;
}

// The scanner judges freshness by mtime, so tests set it exactly. For example, kNowSigned - 1000
// marks a file changed one second before the fixed clock.
void set_mtime(const fs::path& file, int64_t unix_ms) {
  using namespace std::chrono;
  fs::last_write_time(file, file_clock::from_sys(sys_time<milliseconds>(milliseconds(unix_ms))));
}

// ---------------------------------------------------------------------------
// Lines and fields

TEST(ApprovalLogLine, ParsesTheThreeForms) {
  // tool, id and session stay empty whenever kind is kNothing.
  struct Case {
    std::string line;
    ApprovalLogKind kind;
    std::string tool, id, session;
  };
  const std::string e = kEnqueue;
  using K = ApprovalLogKind;
  // An enqueue needs tool, id and session all present and non-empty, in any order; spaces are
  // trimmed and extra fields ignored. A resolve needs a tool before ", id: " and an id after it.
  // Only the first resolve marker counts, so the a1/a2 line yields a1.
  const std::vector<Case> cases = {
      {"12:00 [info] " + e + "tool=Bash, id=a1, session=s1", K::kPending, "Bash", "a1", "s1"},
      {e + "tool= Bash , id= a1 , session= s1 , extra=1", K::kPending, "Bash", "a1", "s1"},
      {e + "tool=Bash, session=s1, id=a1", K::kPending, "Bash", "a1", "s1"},  // any order
      {e + "tool=Bash, id=a1", K::kNothing, "", "", ""},
      {e + "tool=, id=a1, session=s1", K::kNothing, "", "", ""},
      {e + "tool=Bash, id=, session=s1", K::kNothing, "", "", ""},
      // The enqueue marker decides, even when an approve marker follows.
      {e + "[Approve] User approved tool: Bash, id: a1", K::kNothing, "", "", ""},
      {"[enqueueSandboxApproval] tool=Bash, id=a1, session=s1", K::kNothing, "", "", ""},
      {"x " + std::string(kApprove) + "Bash, id: a1", K::kResolved, "", "a1", ""},
      {std::string(kReject) + " Bash , id:  a1 , reason: no", K::kResolved, "", "a1", ""},
      {std::string(kApprove) + "Bash, id: a1, " + kReject + "X, id: a2", K::kResolved, "",
       "a1", ""},
      {std::string(kApprove) + " , id: a1", K::kNothing, "", "", ""},
      {std::string(kApprove) + "Bash, id:  ", K::kNothing, "", "", ""},
      {std::string(kApprove) + "Bash, id=a1", K::kNothing, "", "", ""},
      {"[approve] user approved tool: Bash, id: a1", K::kNothing, "", "", ""},
      {"", K::kNothing, "", "", ""},
  };
  for (const Case& c : cases) {
    ApprovalLogEvent parsed = parse_approval_log_line(c.line);
    EXPECT_EQ(parsed.kind, c.kind) << c.line;
    EXPECT_EQ(parsed.tool, c.tool) << c.line;
    EXPECT_EQ(parsed.id, c.id) << c.line;
    EXPECT_EQ(parsed.session, c.session) << c.line;
  }
}

// A value runs from after the key to the next comma or line end, with surrounding whitespace
// trimmed and inner spaces kept. A missing key gives no value at all, which differs from a present
// but empty one.
TEST(ApprovalLogLine, FieldValue) {
  EXPECT_EQ(log_field_value("a=1, id=x , b=2", ", id="), "x");
  EXPECT_EQ(log_field_value("id=x", "id="), "x");
  EXPECT_EQ(log_field_value("id=,", "id="), "");
  EXPECT_EQ(log_field_value("id= \t\xE3\x80\x80x y\xE3\x80\x80 ", "id="), "x y");
  EXPECT_EQ(log_field_value("id=1, id=2", "id="), "1");  // the first occurrence
  // Keys match case-sensitively.
  EXPECT_FALSE(log_field_value("ID=1", "id="));
  EXPECT_FALSE(log_field_value("", "id="));
}

// ---------------------------------------------------------------------------
// Reading files

class LogFilesTest : public ::testing::Test {
 protected:
  // Resolves a path relative to the fixture's home folder.
  fs::path at(std::string_view relative) const { return home.path() / relative; }
  HomeFixture home;
};

// A log is a name ending in lower-case ".log" with something before it, so ".log", "B.LOG" and
// "c.log.1" are out while "x..log" is in. Subfolders are searched at any depth, including a folder
// named like a log and a linked folder. A link to an existing file is listed, but a dangling link
// and a pipe are not.
TEST_F(LogFilesTest, ListsLogFilesOfTheFolderAndItsSubfolders) {
  const fs::path logs = home.make_dir("logs");
  home.make_file("logs/a.log", "");
  home.make_file("logs/x..log", "");
  home.make_file("logs/B.LOG", "");
  home.make_file("logs/c.log.1", "");
  home.make_file("logs/.log", "");
  home.make_file("logs/notes.txt", "");
  home.make_file("logs/sub/d.log", "");
  home.make_file("logs/sub/deeper/e.log", "");
  home.make_file("logs/folder.log/inner.log", "");
  home.make_file("elsewhere/g.log", "");
  fs::create_directory_symlink(at("elsewhere"), at("logs/linked"));
  fs::create_symlink(at("logs/a.log"), at("logs/h.log"));
  fs::create_symlink(at("logs/missing"), at("logs/dead.log"));
  ASSERT_EQ(::mkfifo(at("logs/pipe.log").c_str(), 0600), 0);

  // The seed entry checks that results are appended after existing entries.
  std::vector<fs::path> files = {"first"};
  list_log_files(logs, files);
  ASSERT_EQ(files.front(), fs::path("first"));  // appended, not replaced
  const std::set<fs::path> found(files.begin() + 1, files.end());
  EXPECT_EQ(found.size(), files.size() - 1);
  EXPECT_EQ(found, (std::set<fs::path>{logs / "a.log", logs / "x..log", logs / "sub/d.log",
                                       logs / "folder.log/inner.log", logs / "linked/g.log",
                                       logs / "h.log"}));

  // A missing folder, or a path that names a file, adds nothing.
  std::vector<fs::path> none;
  list_log_files(at("no-such-folder"), none);
  list_log_files(logs / "a.log", none);
  EXPECT_TRUE(none.empty());
}

// Returns up to `length` bytes from `offset`, clipped at the end of the file. An offset at or past
// the end gives an empty string rather than an error.
TEST_F(LogFilesTest, ReadsARangeOfARegularFileOnly) {
  const fs::path file = home.make_file("f.log", "0123456789");
  EXPECT_EQ(read_regular_file_range(file, 0, 100), "0123456789");
  EXPECT_EQ(read_regular_file_range(file, 3, 4), "3456");
  EXPECT_EQ(read_regular_file_range(file, 8, 100), "89");
  EXPECT_EQ(read_regular_file_range(file, 10, 100), "");
  EXPECT_EQ(read_regular_file_range(file, 50, 100), "");
  // Unlike offset 50, this offset yields no value at all.
  EXPECT_EQ(read_regular_file_range(file, UINT64_MAX, 100).value_or("error"), "error");
  EXPECT_FALSE(read_regular_file_range(home.path(), 0, 100));
  EXPECT_FALSE(read_regular_file_range(at("missing.log"), 0, 100));
  // A pipe named like a log must not block the reader.
  ASSERT_EQ(::mkfifo(at("pipe.log").c_str(), 0600), 0);
  EXPECT_FALSE(read_regular_file_range(at("pipe.log"), 0, 100));
}

// ---------------------------------------------------------------------------
// The scanner

class ApprovalScanTest : public ::testing::Test {
 protected:
  // Each test starts with session s1 running and main.log already holding an enqueue for "old",
  // changed 1 s before kNow. That content predates the baseline and must never become a wait.
  ApprovalScanTest() : host(in_memory_host(home.path(), kNow - 600'000)) {
    start_session("s1");
    log = home.make_file(".mallowen/logs/main.log", enqueue_line("old", "s1"));
    set_mtime(log, kNowSigned - 1000);
  }

  // The default start time is 5 s before kNow, so later events visibly move updatedAt.
  void start_session(const std::string& sid, int64_t ts = kNowSigned - 5000) {
    EXPECT_TRUE(apply_event(host->session_hub, {{"source", "mallowen"},
                                                {"sessionId", sid},
                                                {"type", "start"},
                                                {"roundId", "r1"},
                                                {"ts", ts}}));
  }
  void scan(uint64_t now) { scan_approval_logs(*host, now); }
  // Appends to a log and marks it changed at `mtime`.
  void write_log(std::string_view text, int64_t mtime, const fs::path* file = nullptr) {
    append(file ? *file : log, text);
    set_mtime(file ? *file : log, mtime);
  }
  // The hub keys sessions as "mallowen:" followed by the session id.
  const json& session(const std::string& sid = "s1") {
    return host->session_hub.sessions.at("mallowen:" + sid);
  }
  std::vector<std::string> pending_ids(const std::string& sid = "s1") {
    std::vector<std::string> ids;
    for (const json& item : session(sid)["pending"]) ids.push_back(value_text(item["id"]));
    return ids;
  }
  // An untracked file reports UINT64_MAX, so an absent entry never equals a real file size.
  uint64_t offset(const fs::path& file) {
    auto found = host->mallowen_log_watch.read_offsets.find(file);
    return found == host->mallowen_log_watch.read_offsets.end() ? UINT64_MAX : found->second;
  }
  uint64_t size(const fs::path& file) { return fs::file_size(file); }

  // The first scan only notes where each file ends.
  void take_baseline() {
    scan(kNow);
    ASSERT_TRUE(host->mallowen_log_watch.baseline_taken);
  }

  HomeFixture home;
  std::unique_ptr<AdapterHost> host;
  fs::path log;
};

// Only a boolean false in logWatch turns scanning off; the text "false" leaves it on. Scanning
// also needs a live Mallowen session, whether running or waiting. A finished one, or a session of
// another source only, stops it.
TEST_F(ApprovalScanTest, RunsOnlyWhileSwitchedOnAndSomeSessionIsLive) {
  struct Case {
    const char* name;
    std::function<void(AdapterHost&)> setup;
    bool scans;
  };
  auto log_watch = [](json value) {
    return [value](AdapterHost& h) { h.settings["sources"]["mallowen"]["logWatch"] = value; };
  };
  auto end_session = [](AdapterHost& h) {
    EXPECT_TRUE(apply_event(
        h.session_hub,
        {{"source", "mallowen"}, {"sessionId", "s1"}, {"type", "end"}, {"status", "done"}}));
  };
  const std::vector<Case> cases = {
      {"logWatch false", log_watch(false), false},
      {"logWatch true", log_watch(true), true},
      {"logWatch absent",
       [](AdapterHost& h) { h.settings["sources"]["mallowen"].erase("logWatch"); }, true},
      {"logWatch a text", log_watch("false"), true},
      {"session waiting",
       [](AdapterHost& h) {
         EXPECT_TRUE(apply_event(
             h.session_hub,
             {{"source", "mallowen"}, {"sessionId", "s1"}, {"type", "wait"}, {"callId", "c"}}));
       },
       true},
      {"session done", end_session, false},
      {"only another source runs",
       [&](AdapterHost& h) {
         end_session(h);
         EXPECT_TRUE(apply_event(h.session_hub,
                                 {{"source", "codex"}, {"sessionId", "x"}, {"type", "start"}}));
       },
       false},
  };
  // The host is rebuilt for each case, so every case begins without a baseline.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host = in_memory_host(home.path());
    start_session("s1");
    c.setup(*host);
    scan(kNow);
    const MallowenApprovalLogWatch& watch = host->mallowen_log_watch;
    EXPECT_EQ(watch.baseline_taken, c.scans);
    EXPECT_EQ(watch.last_scan_at, c.scans ? kNow : 0u);
    // The home holds just main.log, so a scan that ran tracks exactly one offset.
    EXPECT_EQ(watch.read_offsets.size(), c.scans ? 1u : 0u);
  }
}

TEST_F(ApprovalScanTest, FirstScanRecordsEndsThenAppendedLinesAreApplied) {
  // This second log root, one subfolder down, ends in an unfinished line. The baseline offset
  // includes that line, so its later completion is read on its own.
  const fs::path intl = home.make_file(".mallowen-ai/logs/sub/tool.log",
                                       enqueue_line("old2", "s1") + "partial line");
  set_mtime(intl, kNowSigned - 1000);
  take_baseline();
  EXPECT_EQ(offset(log), size(log));
  EXPECT_EQ(offset(intl), size(intl));
  EXPECT_TRUE(session()["pending"].empty());
  EXPECT_TRUE(host->mallowen_log_watch.pending_approvals.empty());

  // Carriage returns end no id; a line started before the baseline is
  // finished as a separate, unusable line.
  std::string crlf = enqueue_line("a1", "s1", "Edit");
  crlf.pop_back();
  crlf += "\r\n";
  write_log(std::string("\r\n") + crlf, kNowSigned + 5000);
  // The only text read here is ", id=zz, session=s1", which carries no marker and so adds nothing.
  write_log(", id=zz, session=s1\n", kNowSigned + 5000, &intl);
  scan(kNow + 10'000);
  ASSERT_EQ(pending_ids(), std::vector<std::string>{"a1"});
  const json& wait = session()["pending"][0];
  EXPECT_EQ(wait["tool"], "Edit");
  EXPECT_EQ(wait["text"], std::string(kWaitPrefix) + "Edit");
  // The wait is stamped with the scan time, not with the file's mtime.
  EXPECT_TRUE(json_is(wait["ts"], kNowSigned + 10'000));
  EXPECT_EQ(session()["status"], "wait");
  EXPECT_EQ(session()["roundId"], "r1");
  // The event id joins the session key, round, kind and approval id.
  EXPECT_EQ(host->session_hub.events.back()["id"], R"(["mallowen:s1","r1","wait","a1"])");
  EXPECT_EQ(offset(log), size(log));
  EXPECT_EQ(offset(intl), size(intl));

  write_log(approve_line("a1"), kNowSigned + 15'000);
  scan(kNow + 20'000);
  EXPECT_TRUE(session()["pending"].empty());
  EXPECT_EQ(session()["status"], "running");
  EXPECT_TRUE(host->mallowen_log_watch.pending_approvals.empty());
}

// A scan 9,999 ms after the last one does nothing and leaves last_scan_at alone. At 10,000 ms it
// reads again.
TEST_F(ApprovalScanTest, ThrottlesToOneScanPerTenSeconds) {
  take_baseline();
  write_log(enqueue_line("a1", "s1"), kNowSigned);
  scan(kNow + 9'999);
  EXPECT_TRUE(session()["pending"].empty());
  EXPECT_EQ(host->mallowen_log_watch.last_scan_at, kNow);
  scan(kNow + 10'000);
  EXPECT_EQ(pending_ids(), std::vector<std::string>{"a1"});
  EXPECT_EQ(host->mallowen_log_watch.last_scan_at, kNow + 10'000);

  // A clock set back does not stop the scans until it catches up.
  write_log(enqueue_line("a2", "s1"), kNowSigned - 3'500'000);
  // This is an hour behind the last scan, yet it scans. The mtime, 3,500,000 ms before kNow, is
  // 100 s before this clock and so counts as fresh.
  scan(kNow - 3'600'000);
  EXPECT_EQ(host->mallowen_log_watch.last_scan_at, kNow - 3'600'000);
  EXPECT_EQ(host->mallowen_log_watch.pending_approvals.count("a2"), 1u);
}

// The boundary is 600,000 ms. At exactly ten minutes old the file is skipped with its offset kept,
// and at 599,999 ms it is read from that offset.
TEST_F(ApprovalScanTest, FilesUnchangedForTenMinutesAreNotRead) {
  take_baseline();
  const uint64_t base = offset(log);
  const uint64_t now = kNow + 10'000;
  write_log(enqueue_line("a1", "s1"), static_cast<int64_t>(now) - 600'000);
  scan(now);
  EXPECT_EQ(offset(log), base);
  EXPECT_TRUE(session()["pending"].empty());

  set_mtime(log, static_cast<int64_t>(now + 10'000) - 599'999);
  scan(now + 10'000);
  EXPECT_EQ(offset(log), size(log));
  EXPECT_EQ(pending_ids(), std::vector<std::string>{"a1"});
}

// The backlog is three read limits of 64-byte lines. Each scan, 10 s apart to pass the throttle,
// advances by exactly one limit. Only the fourth scan reaches the enqueue after it.
TEST_F(ApprovalScanTest, ReadsAtMostOneMebibytePerFileAndScan) {
  take_baseline();
  const uint64_t base = offset(log);
  // 64-byte lines: a mebibyte ends exactly on a line feed.
  const std::string filler = std::string(63, 'x') + "\n";
  std::string backlog;
  for (size_t i = 0; i < 3 * kApprovalLogReadBytes / filler.size(); ++i) backlog += filler;
  write_log(backlog + enqueue_line("late", "s1"), kNowSigned);

  uint64_t now = kNow;
  for (uint64_t step = 1; step <= 3; ++step) {
    scan(now += 10'000);
    EXPECT_EQ(offset(log), base + step * kApprovalLogReadBytes);
    EXPECT_TRUE(session()["pending"].empty());
  }
  scan(now += 10'000);
  EXPECT_EQ(offset(log), size(log));
  EXPECT_EQ(pending_ids(), std::vector<std::string>{"late"});
}

TEST_F(ApprovalScanTest, OnlyWholeLinesAreTaken) {
  take_baseline();
  const uint64_t base = offset(log);
  // A line still being written is left for the next scan, so its id is
  // never read in half.
  write_log("[info] " + std::string(kEnqueue) + "tool=Bash, id=a1", kNowSigned);
  scan(kNow + 10'000);
  EXPECT_EQ(offset(log), base);
  EXPECT_TRUE(host->mallowen_log_watch.pending_approvals.empty());
  write_log("23, session=s1\n", kNowSigned + 10'000);
  scan(kNow + 20'000);
  EXPECT_EQ(pending_ids(), std::vector<std::string>{"a123"});

  // A line cut by the read limit is finished by the next scan.
  const std::string lead(kApprovalLogReadBytes - 40, 'x');
  write_log(lead + "\n" + enqueue_line("a2", "s1"), kNowSigned + 20'000);
  scan(kNow + 30'000);
  EXPECT_EQ(pending_ids(), std::vector<std::string>{"a123"});
  scan(kNow + 40'000);
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{"a123", "a2"}));

  // A read limit's worth without any line feed is taken whole.
  const uint64_t before = offset(log);
  write_log(std::string(kApprovalLogReadBytes + 10, 'y'), kNowSigned + 40'000);
  scan(kNow + 50'000);
  EXPECT_EQ(offset(log), before + kApprovalLogReadBytes);
}

TEST_F(ApprovalScanTest, TruncatedFileIsReadFromItsBeginning) {
  take_baseline();
  // This rewrites main.log shorter than its stored offset, which makes the scanner start the file
  // again from byte 0.
  home.make_file(".mallowen/logs/main.log", enqueue_line("a1", "s1"));
  ASSERT_LT(size(log), offset(log));
  set_mtime(log, kNowSigned);
  scan(kNow + 10'000);
  EXPECT_EQ(pending_ids(), std::vector<std::string>{"a1"});
  EXPECT_EQ(offset(log), size(log));
}

// The scanner reads each log root and its first-level subfolders only. Rotated or upper-case names
// are skipped.
TEST_F(ApprovalScanTest, NewFilesAndOnlyFirstLevelSubfoldersAreRead) {
  take_baseline();
  const std::vector<std::pair<std::string, bool>> files = {
      {".mallowen/logs/new.log", true},
      {".mallowen-ai/logs/sub/new.log", true},
      {".mallowen-ai/logs/sub/deeper/new.log", false},
      {".mallowen/logs/main.log.1", false},
      {".mallowen/logs/MAIN.LOG", false},
  };
  std::vector<std::string> expected;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string id = numbered("n", i);
    const fs::path file = home.make_file(files[i].first, enqueue_line(id, "s1"));
    set_mtime(file, kNowSigned);
    if (files[i].second) expected.push_back(id);
  }
  scan(kNow + 10'000);
  // The ids are sorted because the order in which files are scanned is not fixed.
  std::vector<std::string> ids = pending_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, expected);
}

TEST_F(ApprovalScanTest, ApprovalsAreMatchedBySessionAndId) {
  take_baseline();
  // Unknown session: no wait, but remembered for its answer.
  write_log(enqueue_line("a1", "s9") + approve_line("never-seen") + approve_line("old"),
            kNowSigned);
  scan(kNow + 10'000);
  EXPECT_FALSE(host->session_hub.sessions.contains("mallowen:s9"));
  EXPECT_EQ(host->mallowen_log_watch.pending_approvals,
            (std::map<std::string, std::string>{{"a1", "s9"}}));
  const json before = session();

  // Once s9 exists, the answer for a1 resolves it even though it never had a wait. a2 is then
  // enqueued for both s1 and s9, and the table keeps one session per id: the last one written.
  start_session("s9", kNowSigned);
  write_log(approve_line("a1") + enqueue_line("a2", "s1") + enqueue_line("a2", "s9"),
            kNowSigned + 10'000);
  scan(kNow + 20'000);
  EXPECT_TRUE(json_is(session("s9")["updatedAt"], kNowSigned + 20'000));  // the resolve reached it
  EXPECT_EQ(pending_ids("s1"), std::vector<std::string>{"a2"});
  EXPECT_EQ(pending_ids("s9"), std::vector<std::string>{"a2"});
  EXPECT_EQ(host->mallowen_log_watch.pending_approvals,
            (std::map<std::string, std::string>{{"a2", "s9"}}));
  EXPECT_TRUE(json_is(before["updatedAt"], kNowSigned - 5000));  // no event for s1 before

  // The answer resolves the session stored last.
  write_log(approve_line("a2"), kNowSigned + 20'000);
  // The wait for a2 on s1 stays, since no table entry points to it any more.
  scan(kNow + 30'000);
  EXPECT_EQ(pending_ids("s1"), std::vector<std::string>{"a2"});
  EXPECT_TRUE(pending_ids("s9").empty());
}

TEST_F(ApprovalScanTest, LogBytesAreNeverTrustedAsText) {
  take_baseline();
  // Each invalid byte becomes a replacement character, so the session still serialises as valid
  // JSON.
  write_log(enqueue_line("a1", "s1", "Ba\xFF\xC3sh"), kNowSigned);
  scan(kNow + 10'000);
  ASSERT_EQ(pending_ids(), std::vector<std::string>{"a1"});
  EXPECT_EQ(session()["pending"][0]["tool"], "Ba\xEF\xBF\xBD\xEF\xBF\xBDsh");
  EXPECT_TRUE(parse_json(dump_compact(session())));

  // Fields no id of Mallowen's is that long.
  write_log(enqueue_line(std::string(kMaxApprovalFieldBytes + 1, 'i'), "s1") +
                enqueue_line("a2", std::string(kMaxApprovalFieldBytes + 1, 's')),
            kNowSigned + 10'000);
  // A field over kMaxApprovalFieldBytes voids its whole line, so a2 is dropped even though s1
  // would be a known session.
  scan(kNow + 20'000);
  EXPECT_EQ(pending_ids(), std::vector<std::string>{"a1"});
  EXPECT_EQ(host->mallowen_log_watch.pending_approvals,
            (std::map<std::string, std::string>{{"a1", "s1"}}));
}

TEST_F(ApprovalScanTest, PastTheBoundOnlyTheOldestApprovalIsForgotten) {
  take_baseline();
  // a1 is enqueued first and again last, so it counts from then; a2 is the
  // oldest when the table overflows.
  std::string lines = enqueue_line("a1", "s1") + enqueue_line("a2", "s1");
  // The table sees a1, a2, kMaxPendingApprovals - 2 filler ids, then a1 again and a3. That is one
  // more distinct id than the bound. Refreshing a1 leaves a2 as the oldest, so a2 is evicted.
  for (size_t i = 0; i + 2 < kMaxPendingApprovals; ++i)
    lines += enqueue_line(numbered("x", i), "gone");
  lines += enqueue_line("a1", "s1") + enqueue_line("a3", "s1");
  write_log(lines, kNowSigned);
  scan(kNow + 10'000);
  const auto& table = host->mallowen_log_watch.pending_approvals;
  EXPECT_EQ(table.size(), kMaxPendingApprovals);
  EXPECT_FALSE(table.contains("a2"));
  EXPECT_TRUE(table.contains("x0"));
  // Eviction touches only the table; the session keeps all three waits.
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{"a1", "a2", "a3"}));

  // The waits whose approvals are still known are answered as before.
  write_log(approve_line("a1") + approve_line("a2") + approve_line("a3"), kNowSigned + 10'000);
  scan(kNow + 20'000);
  EXPECT_EQ(pending_ids(), std::vector<std::string>{"a2"});
  EXPECT_EQ(table.size(), kMaxPendingApprovals - 2);
}

TEST_F(ApprovalScanTest, ALastLineWithoutLineFeedIsTakenOnceTheFileStopsGrowing) {
  take_baseline();
  const uint64_t base = offset(log);
  std::string line = enqueue_line("a1", "s1");
  line.pop_back();
  write_log(line, kNowSigned);
  // The file may still be growing, so the unterminated line is left alone.
  scan(kNow + 10'000);  // it may still be being written
  EXPECT_EQ(offset(log), base);
  EXPECT_TRUE(session()["pending"].empty());

  // Same size and mtime as before, and a complete record, so the unterminated line is taken now.
  scan(kNow + 20'000);  // no longer growing, and a whole record
  EXPECT_EQ(pending_ids(), std::vector<std::string>{"a1"});
  EXPECT_EQ(offset(log), size(log));
  const json updated = session()["updatedAt"];

  // Its line feed arriving later ends an empty line: the record is not
  // read a second time.
  write_log("\r\n", kNowSigned + 20'000);
  // The late CR LF forms an empty line, which leaves updatedAt untouched.
  scan(kNow + 30'000);
  EXPECT_TRUE(json_equal(session()["updatedAt"], updated));

  // A last line that is no whole record waits for the rest, however long.
  write_log("[info] " + std::string(kEnqueue) + "tool=Bash, id=a2", kNowSigned + 30'000);
  // An incomplete record is never taken on its own, however many scans pass. It stays unread until
  // its line feed arrives, which here yields a20.
  scan(kNow + 40'000);
  scan(kNow + 50'000);
  EXPECT_EQ(pending_ids(), std::vector<std::string>{"a1"});
  write_log("0, session=s1\n", kNowSigned + 50'000);
  scan(kNow + 60'000);
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{"a1", "a20"}));
}

TEST_F(ApprovalScanTest, WaitOlderThanTheSessionIsDroppedButRemembered) {
  take_baseline();
  // The session starts 60 s after kNow, so the wait stamped at kNow + 10 s is older than the
  // session. The wait is dropped, but the approval id stays in the table.
  start_session("s1", kNowSigned + 60'000);  // hook times ahead of this clock
  write_log(enqueue_line("a1", "s1"), kNowSigned);
  scan(kNow + 10'000);
  EXPECT_TRUE(session()["pending"].empty());
  EXPECT_EQ(host->mallowen_log_watch.pending_approvals.count("a1"), 1u);
}

}  // namespace
