/*
 * Starts a program with posix_spawn, with its standard output and error sent to unlinked temporary
 * files and its standard input taken from a file or from a pipe that a background thread fills.
 * The child's end is found by polling wait4 with WNOHANG. The first wait that sees the end stores
 * the status and the peak memory from rusage, and later calls go by that stored status. Output is
 * read with pread from offset zero, so it can be read again and again while the child runs.
 * run_process puts these together: spawn, wait up to the time limit, then SIGKILL and a second
 * wait.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

// The feeder learns of a child that stopped reading through EPIPE, not a
// signal that would end the test binary. Children get SIGPIPE back to its
// default when spawned.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// The name is unlinked at once, so only the open descriptor keeps the file alive and nothing stays
// in /tmp even when the test binary dies; O_CLOEXEC keeps it out of other children, and the dup2
// onto 1 or 2 gives the spawned child a copy without close-on-exec.
int unlinked_temp_file() {
  char pattern[] = "/tmp/quorvane-child-XXXXXX";
  int fd = ::mkostemp(pattern, O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("mkostemp: ") + std::strerror(errno));
  ::unlink(pattern);
  return fd;
}

// pread leaves the file offset alone, and the child writes through the same open file description,
// so a plain read would move the position where the child's next output lands; a descriptor of -1
// gives an empty string.
std::string read_whole(int fd) {
  std::string data;
  if (fd < 0) return data;
  char buf[65536];
  off_t offset = 0;
  while (true) {
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return data;
}

// Each override first erases every existing entry for that name, so a name given twice ends with
// the later value. The match needs '=' right after the name, so overriding PATH leaves PATHEXT in
// place.
std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::vector<std::string> vars;
  if (!options.clear_env) {
    for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  }
  for (const auto& [name, value] : options.env) {
    std::erase_if(vars, [&](const std::string& v) {
      return v.size() > name.size() && v.compare(0, name.size(), name) == 0 &&
             v[name.size()] == '=';
    });
    if (value) vars.push_back(name + "=" + *value);
  }
  return vars;
}

// The pointers point into the strings of `texts`, so `texts` must outlive the result and must not
// change meanwhile; the trailing nullptr ends the argv or envp array.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& t : texts) result.push_back(t.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

ChildProcess::ChildProcess(const ProcessOptions& options) {
  ignore_sigpipe_once();
  out_fd_ = unlinked_temp_file();
  err_fd_ = unlinked_temp_file();

  // The pipe is made only when no stdin_path is given; the -1 markers tell the later steps which
  // of the two was used.
  int pipe_fds[2] = {-1, -1};
  if (!options.stdin_path && ::pipe2(pipe_fds, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_path) {
    posix_spawn_file_actions_addopen(&actions, 0, options.stdin_path->c_str(), O_RDONLY, 0);
  } else {
    // The duplicate on 0 lacks close-on-exec, but both pipe ends are O_CLOEXEC, so the child does
    // not keep the write end, which would stop it from ever seeing end of input.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_fd_, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd_, 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An ignored SIGPIPE would carry over to the child through exec, so it is reset to default here,
  // and the child starts with no blocked signals.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_texts;
  std::string program = options.program;
  // The shell runs the command with "$0" set to the program pushed just below and "$@" set to the
  // arguments. With a limit of 64 and program P with args a b, argv is /bin/sh, -c, the ulimit
  // line, P, a, b, and exec keeps the process id.
  if (options.open_file_limit) {
    program = "/bin/sh";
    const std::string limit = std::to_string(*options.open_file_limit);
    argv_texts = {program, "-c", "ulimit -n " + limit + R"( && exec "$0" "$@")"};
  }
  argv_texts.push_back(options.program);
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_texts = build_environment(options);
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<char*> envp = pointers_to(env_texts);

  started_at_ = std::chrono::steady_clock::now();
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent never needs the read end; on failure the write end is closed too and pid_ is set
  // back to -1, so the destructor neither kills nor waits.
  if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
  if (rc != 0) {
    pid_ = -1;
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    throw std::runtime_error("posix_spawn " + options.program + ": " + std::strerror(rc));
  }

  if (pipe_fds[1] >= 0) {
    // The thread takes its own copy of the bytes and owns the write end, and it closes that end
    // after the last byte so the child sees end of input.
    stdin_feeder_ = std::thread([fd = pipe_fds[1], bytes = options.stdin_bytes] {
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EPIPE: the child stopped reading
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    });
  }
}

// The child is killed before the feeder is joined. A feeder blocked on a full pipe then gets EPIPE
// and returns instead of hanging the join.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    rusage usage{};
    while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    reap(status, usage);
  }
  finish_stdin();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void ChildProcess::reap(int status, const rusage& usage) {
  status_ = status;
  // For example, an ru_maxrss of 2048 becomes 2097152 bytes.
  peak_rss_bytes_ = static_cast<size_t>(usage.ru_maxrss) * 1024;  // counted in KiB
}

void ChildProcess::finish_stdin() {
  if (stdin_feeder_.joinable()) stdin_feeder_.join();
}

// Once status_ is set the child is reaped and its pid may be reused, so no further wait4 is made;
// a wait4 result other than the pid counts as still running.
bool ChildProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  rusage usage{};
  pid_t r = ::wait4(pid_, &status, WNOHANG, &usage);
  if (r == pid_) {
    reap(status, usage);
    return false;
  }
  return true;
}

void ChildProcess::kill(int sig) {
  if (running()) ::kill(pid_, sig);
}

// Polls every 2 ms, so the end is noticed and elapsed measured up to about that late; exit_code
// stays -1 when the child was signalled.
std::optional<ProcessResult> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ProcessResult result;
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started_at_);
  finish_stdin();
  if (status_) {
    if (WIFEXITED(*status_)) result.exit_code = WEXITSTATUS(*status_);
    if (WIFSIGNALED(*status_)) result.signal = WTERMSIG(*status_);
  }
  result.peak_rss_bytes = peak_rss_bytes_;
  result.out = out();
  result.err = err();
  return result;
}

std::string ChildProcess::out() const { return read_whole(out_fd_); }
std::string ChildProcess::err() const { return read_whole(err_fd_); }

std::optional<uint64_t> ChildProcess::status_bytes(const std::string& key) const {
  if (pid_ <= 0 || status_) return std::nullopt;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with(key + ":")) continue;
    // stoull skips the leading spaces and stops at " kB", so "VmHWM:   1234 kB" gives 1234 * 1024
    // = 1263616.
    return std::stoull(line.substr(key.size() + 1)) * 1024;  // "VmHWM:   1234 kB"
  }
  return std::nullopt;
}

std::optional<uint64_t> ChildProcess::peak_resident_bytes() const { return status_bytes("VmHWM"); }

std::optional<uint64_t> ChildProcess::resident_bytes() const { return status_bytes("VmRSS"); }

// On time-out the child gets SIGKILL and up to 10 s more; if even then it is not reaped, a default
// result marked timed_out comes back.
ProcessResult run_process(const ProcessOptions& options) {
  ChildProcess child(options);
  if (auto result = child.wait_for(options.timeout)) return *result;
  child.kill(SIGKILL);
  auto result = child.wait_for(std::chrono::seconds(10)).value_or(ProcessResult{});
  result.timed_out = true;
  return result;
}
