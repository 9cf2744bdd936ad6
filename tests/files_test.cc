/*
 * Tests the file helpers: per-process temporary names, atomic JSON writes, size-bounded reads,
 * exclusive lock files, the descriptor-owning handle and a few platform queries. Most tests run in
 * a fresh folder from TempDir and check the returned value and, through entries(), that no stray
 * file was left behind. The lock tests pair the parent with a forked Child that moves on only when
 * it gets single bytes over pipes, so each side knows where the other stands before any assertion.
 * Errors are compared with std::strerror texts, so the helpers must report the system message for
 * the errno they hit.
 */
#include "files.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/names.h"

namespace {

using namespace std::chrono_literals;

// The process id as decimal text, the middle part of every temporary name the tests expect; a
// forked child computes its own different value.
std::string pid_text() { return std::to_string(::getpid()); }

// A fresh folder per test, removed afterwards.
class TempDir : public ::testing::Test {
 protected:
  // mkdtemp rewrites the six X's in place, which is why it gets the string's own buffer; the
  // ASSERT stops the test before its body when the folder cannot be made.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quorvane-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports failure instead of throwing, so a cleanup problem cannot
    // raise an exception out of TearDown.
    fs::remove_all(dir_, ec);
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads the whole file as raw bytes; a missing file also yields an empty string, so tests that
    // must tell missing from empty use read_file or fs::exists instead.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void put(const fs::path& p, std::string_view data) {
    // trunc makes put replace an existing file whole rather than overwrite its start.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
  }
  // Names of the entries in `p`, recursively, relative to it.
  static std::set<std::string> entries(const fs::path& p) {
    std::set<std::string> names;
    // The iterator visits folders as well as files, and dot-names too, at any depth, so a leftover
    // temporary file or an extra folder anywhere changes the set; a/b/c/settings.json alone gives
    // four entries.
    for (const auto& e : fs::recursive_directory_iterator(p))
      names.insert(fs::relative(e.path(), p).string());
    return names;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits,
    // so results compare directly with 0600 or 0644.
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

// Runs the rest of a test with the working folder switched, then switches
// back: the process has one working folder, so keep the scope short.
class ChangeDir {
 public:
  // old_ is initialised before the body changes folder, so the destructor can always return to
  // where the test started.
  explicit ChangeDir(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~ChangeDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(TemporaryPath, ReplacesTheExtensionWithTheProcessId) {
  const std::string pid = pid_text();
  struct Case {
    std::string target;
    std::string temp;
  };
  // The name is cut at its last dot unless that dot is its first character: archive.tar.gz keeps
  // archive.tar, .config.json keeps .config, .hidden stays whole, and trailing. loses only the
  // empty extension; dots in folder names such as d.dir are ignored.
  const Case cases[] = {
      {"/d/settings.json", "/d/settings." + pid + ".tmp"},
      {"/d/codex-recovery-v1.json", "/d/codex-recovery-v1." + pid + ".tmp"},
      {"/d/archive.tar.gz", "/d/archive.tar." + pid + ".tmp"},
      {"/d/name", "/d/name." + pid + ".tmp"},
      // A leading dot starts the name, not an extension.
      {"/d/.hidden", "/d/.hidden." + pid + ".tmp"},
      {"/d/.config.json", "/d/.config." + pid + ".tmp"},
      {"/d/trailing.", "/d/trailing." + pid + ".tmp"},
      {"/d.dir/plain", "/d.dir/plain." + pid + ".tmp"},
      {"rel/a.json", "rel/a." + pid + ".tmp"},
      {"a.json", "a." + pid + ".tmp"},
  };
  for (const Case& c : cases) EXPECT_EQ(temporary_path_for(c.target).string(), c.temp) << c.target;
}

using WriteJsonAtomic = TempDir;

TEST_F(WriteJsonAtomic, CreatesTheFolderTreeAndLeavesOnlyTheCompactDocument) {
  const fs::path target = dir_ / "a" / "b" / "c" / "settings.json";
  // Keys out of order, a double written as 1.0, a non-ASCII character, a null and a string ending
  // in the invalid byte 0xFF, which must come out as the replacement character EF BF BD.
  const json doc = {{"b", 1}, {"a", {1.0, "é", nullptr}}, {"bad", std::string("x\xFF")}};
  ASSERT_TRUE(write_json_atomic(target, doc).has_value());

  // Compact, keys in byte order, invalid UTF-8 replaced, no line feed.
  EXPECT_EQ(slurp(target), "{\"a\":[1.0,\"é\",null],\"b\":1,\"bad\":\"x\xEF\xBF\xBD\"}");
  // Three created folders plus the target and nothing else, which shows the temporary file was
  // renamed away.
  EXPECT_EQ(entries(dir_), (std::set<std::string>{"a", "a/b", "a/b/c", "a/b/c/settings.json"}));
  // Documents of the system are private to the user.
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(WriteJsonAtomic, NamesWithoutExtensionAndDotfilesLeaveNoTemporaryFile) {
  // Each shape of name maps to a different temporary name; the final set proves every one was
  // renamed onto its target.
  for (const char* name : {"name", ".hidden", "x.json"}) {
    const fs::path target = dir_ / name;
    ASSERT_TRUE(write_json_atomic(target, json{{"n", name}}).has_value()) << name;
    EXPECT_EQ(slurp(target), std::string("{\"n\":\"") + name + "\"}");
  }
  EXPECT_EQ(entries(dir_), (std::set<std::string>{"name", ".hidden", "x.json"}));
}

TEST_F(WriteJsonAtomic, ReplacesAnExistingTargetWholeAndKeepsItsPermissions) {
  const fs::path target = dir_ / "hooks.json";
  // The old content is 4097 bytes against 7 new ones, so an in-place overwrite would leave a tail
  // that the exact comparison catches.
  put(target, std::string(4096, 'x') + "\n");
  // Set explicitly because the mode from put depends on the umask.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);

  ASSERT_TRUE(write_json_atomic(target, json{{"k", 1}}).has_value());
  EXPECT_EQ(slurp(target), "{\"k\":1}");
  // Another application's file stays readable to it as before.
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(entries(dir_), std::set<std::string>{"hooks.json"});
}

TEST_F(WriteJsonAtomic, TargetsWithoutParentFolderAreInvalidAndCreateNothing) {
  ChangeDir cd(dir_);
  // Each target has an empty file name: "" and "/" have none, and "sub/" and "/tmp/" end in a
  // separator. The working folder is switched so that a relative stray would show up in
  // entries(dir_).
  for (const char* target : {"", "/", "sub/", "/tmp/"}) {
    auto result = write_json_atomic(target, json{{"k", 1}});
    ASSERT_FALSE(result.has_value()) << target;
    EXPECT_EQ(result.error(), "invalid path") << target;
  }
  EXPECT_TRUE(entries(dir_).empty());
  // The "/" case must not have made a temporary file in the root folder either.
  EXPECT_FALSE(fs::exists(fs::path("/") / (numbered(".", ::getpid()) + ".tmp")));
}

TEST_F(WriteJsonAtomic, BareRelativeNameIsWrittenInTheWorkingFolder) {
  ChangeDir cd(dir_);
  // A bare name has an empty parent part yet is valid, unlike "sub/"; the file lands in the
  // working folder.
  ASSERT_TRUE(write_json_atomic("plain.json", json{{"k", 1}}).has_value());
  EXPECT_EQ(slurp(dir_ / "plain.json"), "{\"k\":1}");
  EXPECT_EQ(entries(dir_), std::set<std::string>{"plain.json"});
}

TEST_F(WriteJsonAtomic, ParentThatIsAFileFailsWithTheSystemText) {
  put(dir_ / "blocker", "keep");
  // Creating the folder chain fails because blocker is a regular file; the error must be the
  // system text, not the path-validation message, and blocker stays untouched.
  auto result = write_json_atomic(dir_ / "blocker" / "sub" / "doc.json", json{{"k", 1}});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error(), "invalid path");
  EXPECT_FALSE(result.error().empty());
  EXPECT_EQ(slurp(dir_ / "blocker"), "keep");
  EXPECT_EQ(entries(dir_), std::set<std::string>{"blocker"});
}

TEST_F(WriteJsonAtomic, FailingRenameLeavesTheTemporaryFileAndTheTargetAsTheyWere) {
  const fs::path target = dir_ / "doc.json";
  const fs::path temp = dir_ / ("doc." + pid_text() + ".tmp");
  // The target is a non-empty folder, so renaming the finished temporary file onto it fails with
  // EISDIR.
  fs::create_directory(target);
  put(target / "inner.txt", "inner");

  const json long_doc = {{"long", std::string(100, 'x')}};
  auto result = write_json_atomic(target, long_doc);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::strerror(EISDIR));
  // The temporary file holds the full document, so only the final rename failed, and the failed
  // write leaves it in place.
  EXPECT_EQ(slurp(temp), dump_compact(long_doc));
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(entries(target), std::set<std::string>{"inner.txt"});
  EXPECT_EQ(slurp(target / "inner.txt"), "inner");

  // The next write truncates and reuses the leftover temporary file.
  fs::remove_all(target);
  ASSERT_TRUE(write_json_atomic(target, json{{"s", 1}}).has_value());
  EXPECT_EQ(slurp(target), "{\"s\":1}");
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(WriteJsonAtomic, AReaderSeesTheOldOrTheNewDocumentNeverAPart) {
  const fs::path target = dir_ / "state.json";
  // A 20000-byte document alternating with a tiny one, so a reader that caught a half-done write
  // would see bytes matching neither text.
  const json docs[] = {{{"v", std::string(20000, 'a')}}, {{"v", "b"}}};
  const std::string texts[] = {dump_compact(docs[0]), dump_compact(docs[1])};
  ASSERT_TRUE(write_json_atomic(target, docs[0]).has_value());

  std::atomic<bool> done = false;
  std::thread reader([&] {
    int reads = 0;
    // Reads at least once even if all the writes finish before the thread gets going.
    while (!done || reads == 0) {
      auto text = read_file(target);
      // An ASSERT here leaves only the lambda, ending the reader; the failure is still recorded
      // for the test.
      ASSERT_TRUE(text.has_value()) << text.error();
      ASSERT_TRUE(*text == texts[0] || *text == texts[1]) << "saw " << text->size() << " bytes";
      ++reads;
    }
  });
  // 100 alternating writes while the reader loops; the last, with i = 99, writes docs[1].
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(write_json_atomic(target, docs[i % 2]).has_value());
  done = true;
  reader.join();
  EXPECT_EQ(entries(dir_), std::set<std::string>{"state.json"});
}

TEST_F(WriteJsonAtomic, TwoProcessesWritingOneTargetUseTheirOwnTemporaryFiles) {
  const fs::path target = dir_ / "shared.json";
  const json mine = {{"writer", "parent"}};
  const json theirs = {{"writer", "child"}};
  // Both processes write the same target 50 times; each names its temporary file after its own
  // pid, so neither truncates or renames the other's half-written file.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = true;
    // _exit ends the child without running the test framework's exit path, so the forked copy
    // reports nothing and removes no folder; only its exit status reaches the parent.
    for (int i = 0; i < 50; ++i) ok = ok && write_json_atomic(target, theirs).has_value();
    ::_exit(ok ? 0 : 1);
  }
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(write_json_atomic(target, mine).has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto text = read_file(target);
  ASSERT_TRUE(text.has_value());
  // Whichever process renamed last wins, but the content is always one of the two documents whole.
  EXPECT_TRUE(*text == dump_compact(mine) || *text == dump_compact(theirs)) << *text;
  EXPECT_EQ(entries(dir_), std::set<std::string>{"shared.json"});
}

using ReadFile = TempDir;

TEST_F(ReadFile, ReadsExactBytesAndReportsWhatIsNoFile) {
  // The explicit length 5 keeps the embedded NUL; the 200000 trailing bytes make the file larger
  // than any small single read.
  const std::string binary = std::string("a\0b\xFF\n", 5) + std::string(200000, 'z');
  put(dir_ / "data", binary);
  put(dir_ / "empty", "");
  fs::create_directory(dir_ / "folder");

  EXPECT_EQ(read_file(dir_ / "data").value_or("<error>"), binary);
  EXPECT_EQ(read_file(dir_ / "empty").value_or("<error>"), "");

  auto missing = read_file(dir_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::strerror(ENOENT));

  // A folder opens like a file on Linux and would read as empty.
  auto folder = read_file(dir_ / "folder");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), std::strerror(EISDIR));

  // A path running through a regular file fails with ENOTDIR rather than ENOENT.
  auto under_file = read_file(dir_ / "data" / "x");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error(), std::strerror(ENOTDIR));
}

TEST_F(ReadFile, IfExistsTellsMissingFromEmptyAndStillReportsErrors) {
  put(dir_ / "empty", "");
  put(dir_ / "doc", "{}");
  fs::create_directory(dir_ / "folder");

  // The outer result carries failures and the inner optional carries presence: a missing file or a
  // missing parent folder is success with no content, while a folder stays an error.
  auto missing = read_file_if_exists(dir_ / "missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  auto in_missing_folder = read_file_if_exists(dir_ / "nofolder" / "doc");
  ASSERT_TRUE(in_missing_folder.has_value());
  EXPECT_FALSE(in_missing_folder->has_value());

  auto empty = read_file_if_exists(dir_ / "empty");
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_EQ(**empty, "");

  auto doc = read_file_if_exists(dir_ / "doc");
  ASSERT_TRUE(doc.has_value() && doc->has_value());
  EXPECT_EQ(**doc, "{}");

  auto folder = read_file_if_exists(dir_ / "folder");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), std::strerror(EISDIR));
}

TEST_F(ReadFile, RefusesFilesOverTheLimit) {
  const std::string data(70000, 'q');
  put(dir_ / "big", data);
  struct Case {
    uint64_t max;
    bool ok;
  };
  // The limit is inclusive: 70000 bytes pass with max 70000 and fail with 69999, and 0 refuses any
  // non-empty file; the same limits apply to read_file_if_exists.
  const Case cases[] = {{70000, true}, {70001, true}, {69999, false}, {0, false}, {65536, false}};
  for (const Case& c : cases) {
    auto got = read_file(dir_ / "big", c.max);
    EXPECT_EQ(got.has_value(), c.ok) << c.max;
    if (got) {
      EXPECT_EQ(*got, data);
    } else {
      EXPECT_EQ(got.error(), std::strerror(EFBIG));
    }
    EXPECT_EQ(read_file_if_exists(dir_ / "big", c.max).has_value(), c.ok) << c.max;
  }
  // Devices that never end are cut off too.
  EXPECT_FALSE(read_file("/dev/zero", 1 << 20).has_value());
}

// A pipe in place of a file would hold the reader until something writes to
// it; it is refused at once, like a device.
TEST_F(ReadFile, RefusesPipesAndDevicesWithoutWaiting) {
  // A named pipe with no writer; opening it for reading would block, so the test would hang unless
  // the type is refused before waiting. All three paths must fail with EINVAL.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0) << std::strerror(errno);
  for (const fs::path& path : {dir_ / "pipe", fs::path("/dev/zero"), fs::path("/dev/null")}) {
    auto whole = read_file(path);
    ASSERT_FALSE(whole.has_value()) << path;
    EXPECT_EQ(whole.error(), std::strerror(EINVAL)) << path;
    EXPECT_FALSE(read_file_if_exists(path).has_value()) << path;
  }
}

// Pipe-driven child process for the lock tests: it only runs the steps its
// parent sends, so each side knows where the other stands.
class Child {
 public:
  // Forks a child that runs `body(read_fd, write_fd)` and exits with its result.
  template <typename Body>
  explicit Child(Body body) {
    // to_child carries the parent's bytes and to_parent the replies; each side closes the ends it
    // doesn't use, so a read sees end-of-file once the other side's end closes. If a pipe can't be
    // made, pid_ stays -1 and started() is false.
    int to_child[2], to_parent[2];
    if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) return;
    pid_ = ::fork();
    // The child runs the body and leaves through _exit with its return value, never returning into
    // the test code.
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(to_parent[0]);
      ::_exit(body(to_child[0], to_parent[1]));
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    out_ = to_child[1];
    in_ = to_parent[0];
  }
  // Kills and reaps any child still running, so a failed test leaves no stray process behind.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
  }

  bool started() const { return pid_ > 0; }
  void send(char c) { ASSERT_EQ(::write(out_, &c, 1), 1); }
  // The next byte from the child, or 0 when none comes within the time.
  char receive(int timeout_ms = 10000) {
    pollfd p{in_, POLLIN, 0};
    // A timeout or a failed read gives 0, which no step uses, so a missing reply compares unequal
    // to 'L' or 'C'.
    if (::poll(&p, 1, timeout_ms) != 1) return 0;
    char c = 0;
    return ::read(in_, &c, 1) == 1 ? c : 0;
  }
  bool alive() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  void kill() { ::kill(pid_, SIGKILL); }
  int wait() {
    int status = -1;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  static char read_byte(int fd) {
    char c = 0;
    // End-of-file or an error also gives 0, which hold_lock_in_child treats as an unexpected byte.
    return ::read(fd, &c, 1) == 1 ? c : 0;
  }
  // The (void)! silences the unused-result warning on write.
  static void write_byte(int fd, char c) { (void)!::write(fd, &c, 1); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
};

using FileLock = TempDir;

// The outcome of a try-lock whose attempt itself must not fail.
std::optional<LockAttempt> attempt(const FileHandle& file) {
  // A failing attempt is recorded as a test failure and gives nullopt, which equals neither
  // LockAttempt value.
  auto tried = try_lock_file_exclusive(file);
  EXPECT_TRUE(tried.has_value()) << tried.error();
  return tried ? std::optional(*tried) : std::nullopt;
}

// The child takes the lock on its own open of the file, reports 'L', and on
// 'c' closes its handle and reports 'C'; it exits on 'x' (or when killed).
int hold_lock_in_child(const fs::path& path, int in, int out) {
  // The child opens the file itself, so its lock is on a separate handle; exit code 2 means no
  // lock was taken and no 'L' is sent.
  auto file = open_lock_file(path);
  if (!file || !lock_file_exclusive(*file)) return 2;
  Child::write_byte(out, 'L');
  while (true) {
    char c = Child::read_byte(in);
    // On 'c' the child closes its handle but keeps running, so the parent can tell release by
    // close from release by exit.
    if (c == 'c') {
      file->close();
      Child::write_byte(out, 'C');
    } else {
      // 'x' is a clean exit 0; any other byte, including the 0 from end-of-file, exits 3.
      return c == 'x' ? 0 : 3;
    }
  }
}

TEST_F(FileLock, AnotherProcessHoldsTheLockUntilItsHandleClosesOrItEnds) {
  enum class Release { kCloseHandle, kProcessEnds };
  for (Release release : {Release::kCloseHandle, Release::kProcessEnds}) {
    SCOPED_TRACE(release == Release::kCloseHandle ? "close handle" : "process ends");
    const fs::path path = dir_ / "runtime-v1.lock";
    Child child([&](int in, int out) { return hold_lock_in_child(path, in, out); });
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.receive(), 'L');

    auto mine = open_lock_file(path);
    ASSERT_TRUE(mine.has_value()) << mine.error();
    // The try-lock runs on its own thread with a two-second deadline, so an implementation that
    // waits fails the test instead of hanging it.
    auto trying = std::async(std::launch::async, [&] { return try_lock_file_exclusive(*mine); });
    if (trying.wait_for(2s) != std::future_status::ready) {
      child.kill();  // lets the waiting call return so the test can end
      FAIL() << "the try-lock waited for the other process";
    }
    auto tried = trying.get();
    ASSERT_TRUE(tried.has_value()) << "busy is no failure of the attempt: " << tried.error();
    EXPECT_EQ(*tried, LockAttempt::kBusy);

    // The blocking lock waits while the child still holds it...
    auto blocked = std::async(std::launch::async, [&] { return lock_file_exclusive(*mine); });
    // Still pending after 300 ms means the call is waiting on the child's lock.
    EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);

    // ...and is granted once the child lets go.
    if (release == Release::kCloseHandle) {
      child.send('c');
      EXPECT_EQ(child.receive(), 'C');
    } else {
      child.kill();
    }
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    auto locked = blocked.get();
    EXPECT_TRUE(locked.has_value()) << locked.error();
    if (release == Release::kCloseHandle) {
      // The child must still be running, so the release came from closing the handle and not from
      // the process ending.
      EXPECT_TRUE(child.alive()) << "closing the handle alone must release";
      child.send('x');
      int status = child.wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      child.wait();
    }

    // Now the parent holds it: a fresh child's try-lock fails at once.
    Child prober([&](int, int) {
      // Exit code 2 means the open failed, 3 the attempt failed, 0 the lock was taken, and 1 busy,
      // the only passing result.
      auto other = open_lock_file(path);
      if (!other) return 2;
      auto r = try_lock_file_exclusive(*other);
      if (!r) return 3;
      return *r == LockAttempt::kBusy ? 1 : 0;
    });
    ASSERT_TRUE(prober.started());
    int status = prober.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  }
}

TEST_F(FileLock, EachWayOfClosingTheHandleReleasesTheLock) {
  const fs::path path = dir_ / "codex-recovery-v1.lock";
  struct Case {
    const char* label;
    // A plain function pointer, which the captureless lambdas below convert to.
    void (*release)(std::optional<FileHandle>& h);
  };
  const Case cases[] = {
      {"close", [](std::optional<FileHandle>& h) { h->close(); }},
      {"assign another handle", [](std::optional<FileHandle>& h) { *h = FileHandle(); }},
      {"destroy", [](std::optional<FileHandle>& h) { h.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<FileHandle> holder;
    auto opened = open_lock_file(path);
    ASSERT_TRUE(opened.has_value());
    // Kept in an optional so the destroy case can end the handle while the test carries on.
    holder.emplace(std::move(*opened));
    EXPECT_EQ(attempt(*holder), LockAttempt::kTaken);

    // A second open of the same file is another handle, even in one process.
    auto other = open_lock_file(path);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(attempt(*other), LockAttempt::kBusy);

    c.release(holder);
    // other now holds the lock until it is destroyed at the end of the iteration, which frees it
    // for the next case's holder.
    EXPECT_EQ(attempt(*other), LockAttempt::kTaken);
  }
  // The lock file is never written.
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(FileLock, LockFilesAreCreatedPrivateAndMissingFoldersAreErrors) {
  const fs::path path = dir_ / "new.lock";
  auto file = open_lock_file(path);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->valid());
  // Group and other bits must be clear whatever the umask.
  EXPECT_EQ(mode_of(path) & 0077, 0u) << "readable by others";
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_TRUE(lock_file_exclusive(*file).has_value());

  auto missing = open_lock_file(dir_ / "no" / "x.lock");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::strerror(ENOENT));

  // A closed handle is a failed attempt, not a lock held elsewhere.
  FileHandle closed;
  EXPECT_FALSE(lock_file_exclusive(closed).has_value());
  auto tried = try_lock_file_exclusive(closed);
  ASSERT_FALSE(tried.has_value());
  EXPECT_EQ(tried.error(), std::strerror(EBADF));
}

// A move leaves the source invalid, self-move keeps the descriptor, release() hands it back
// without closing, and destruction closes it; fcntl with F_GETFD returns -1 only once the
// descriptor is closed.
TEST(Platform, HandlesMoveTheirDescriptorAndCloseItOnce) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FileHandle a(fd);
  FileHandle b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.fd(), fd);
  FileHandle c;
  c = std::move(b);
  EXPECT_FALSE(b.valid());
  EXPECT_EQ(c.fd(), fd);
  c = std::move(c);
  EXPECT_EQ(c.fd(), fd) << "self-assignment must keep the descriptor open";
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);

  int released = c.release();
  EXPECT_EQ(released, fd);
  EXPECT_FALSE(c.valid());
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "release must not close";
  {
    FileHandle owner(released);
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "destruction must close";
}

TEST(Platform, ProcessIdErrorTextsAndExecutablePath) {
  EXPECT_EQ(current_process_id(), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(os_error_text(ENOENT), std::strerror(ENOENT));

  auto exe = executable_path();
  ASSERT_TRUE(exe.has_value()) << exe.error();
  EXPECT_TRUE(exe->is_absolute());
  // The path must name this test binary and lead to the same file as /proc/self/exe.
  EXPECT_EQ(exe->filename(), "files_test");
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

using PlatformFiles = TempDir;

TEST_F(PlatformFiles, WritingFlushingAndFailuresOnBadHandles) {
  const fs::path path = dir_ / "out";
  // Creation succeeds even though the second path names nothing.
  auto file = create_for_write(path, dir_ / "no-such-model");
  ASSERT_TRUE(file.has_value()) << file.error();
  // A 1 MiB buffer read back byte for byte shows write_all wrote all of it.
  std::string big(1 << 20, 'w');
  EXPECT_TRUE(write_all(*file, big).has_value());
  EXPECT_TRUE(write_all(*file, "").has_value());
  EXPECT_TRUE(flush_to_disk(*file).has_value());
  EXPECT_EQ(slurp(path), big);

  // Creating again truncates.
  auto again = create_for_write(path, path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(fs::file_size(path), 0u);

  // A descriptor opened read-only, so any write is refused with EBADF.
  FileHandle read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto refused = write_all(read_only, "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::strerror(EBADF));
  FileHandle none;
  EXPECT_FALSE(write_all(none, "x").has_value());
  EXPECT_FALSE(flush_to_disk(none).has_value());

  // A missing parent folder fails; nothing creates it here.
  EXPECT_FALSE(create_for_write(dir_ / "no" / "file", dir_).has_value());
}

TEST_F(PlatformFiles, FileInfoReportsKindSizeAndModificationTime) {
  const fs::path file = dir_ / "f";
  put(file, "12345");
  struct Case {
    timespec mtime;
    int64_t ms;
  };
  // Milliseconds are seconds times 1000 plus nanoseconds divided by a million, truncated:
  // 123456789 ns adds 123, and -2 s plus 0.5 s gives -1500.
  const Case cases[] = {
      {{1'700'000'000, 123'456'789}, 1'700'000'000'123},
      {{0, 999'999'999}, 999},
      // Before 1970: the nanoseconds count forwards from a negative second.
      {{-2, 500'000'000}, -1500},
  };
  for (const Case& c : cases) {
    // Access and modification times are both set; the flags value 0 follows symlinks.
    timespec times[2] = {c.mtime, c.mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << std::strerror(errno);
    auto info = file_info(file);
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_FALSE(info->is_directory);
    EXPECT_EQ(info->size, 5u);
    EXPECT_EQ(info->modified_ms, c.ms);
  }
  auto folder = file_info(dir_);
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->is_directory);

  auto missing = file_info(dir_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::strerror(ENOENT));
}

TEST(QuorvaneDir, IsTheDotFolderInHome) {
  EXPECT_EQ(quorvane_dir("/home/me"), fs::path("/home/me/.quorvane"));
}

}  // namespace
