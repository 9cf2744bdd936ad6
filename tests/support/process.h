// Runs a program (by default the built `quorvane-runtime`) as a real child
// process for tests: arguments, environment, bytes or a file on standard
// input, standard output and error captured, exit code, and a time limit.
// `ChildProcess` keeps a long-running one (a `serve`) until it is stopped.
#ifndef QUORVANE_TESTS_SUPPORT_PROCESS_H_
#define QUORVANE_TESTS_SUPPORT_PROCESS_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ProcessOptions {
  std::string program = QUORVANE_BINARY;
  std::vector<std::string> args;  // after the program name
  // Starts from an empty environment instead of the test's own.
  bool clear_env = false;
  // Applied in order over the starting environment: a value sets the
  // variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Standard input: these bytes through a pipe, closed after them ...
  std::string stdin_bytes;
  // ... or, when set, this path opened for reading (a folder gives a read
  // error in the child).
  std::optional<std::filesystem::path> stdin_path;
  std::optional<std::filesystem::path> cwd;
  // The child's limit on open descriptors, soft and hard alike, set by a
  // shell that then becomes the program (same process id).
  std::optional<unsigned> open_file_limit;
  std::chrono::milliseconds timeout{30000};  // then the child is killed
};

struct ProcessResult {
  int exit_code = -1;  // -1 when the child ended by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
  // The child's peak resident memory, as the system counted it at the end.
  size_t peak_rss_bytes = 0;
};

// Runs the child to its end (or its time limit) and collects everything.
ProcessResult run_process(const ProcessOptions& options);

// A child left running. Its output goes to unlinked temporary files, so it
// never blocks on a full pipe however long it runs. Killed and reaped when
// destroyed if still running.
class ChildProcess {
 public:
  explicit ChildProcess(const ProcessOptions& options);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // False once the child has ended (and then reaped).
  bool running();
  // Sends a signal (SIGKILL by default) if the child still runs.
  void kill(int sig = SIGKILL);
  // Waits up to `timeout` for the end; nullopt while it still runs. The
  // result's `timeout` member is never set here.
  std::optional<ProcessResult> wait_for(std::chrono::milliseconds timeout);
  // Output so far.
  std::string out() const;
  std::string err() const;
  // The most memory the running child has held resident so far (Linux's
  // VmHWM); nullopt once it has ended or where that is not known.
  std::optional<uint64_t> peak_resident_bytes() const;
  // The memory the running child holds resident now (VmRSS), likewise.
  std::optional<uint64_t> resident_bytes() const;

 private:
  void reap(int status, const rusage& usage);
  void finish_stdin();
  // A line of /proc/PID/status ("VmHWM") in bytes.
  std::optional<uint64_t> status_bytes(const std::string& key) const;

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
  size_t peak_rss_bytes_ = 0;
  std::chrono::steady_clock::time_point started_at_;
  std::thread stdin_feeder_;
};

#endif  // QUORVANE_TESTS_SUPPORT_PROCESS_H_
