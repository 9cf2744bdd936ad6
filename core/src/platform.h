// The operating-system calls that differ between platforms, written here
// for POSIX (and glibc's allocator): whole-file locks, process ids and
// whether one runs, the open-file limit, giving freed memory back to the
// system, memory mapped apart, broken pipes, flushing to disk, the path of
// the running executable, file metadata, reads that must not block on what
// is not a regular file, and the non-blocking loopback sockets of Codeg's
// event stream, whose every wait the caller bounds.
//
// The rest of the code reaches the operating system only through portable
// libraries, each in a few files: std::filesystem and stdio where files
// are read, written, listed and renamed (files, codex_recovery, hook_files,
// runtime_binary, host_commands, mallowen_logs, serve); Boost.Asio sockets
// in the HTTP files (http_client, http_endpoint); SQLite in the Codeg database reader (codeg_db); the
// environment and the standard streams in the command line (cli, home).
#ifndef QUORVANE_CORE_PLATFORM_H_
#define QUORVANE_CORE_PLATFORM_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

// An open file descriptor, closed (and so unlocked) when destroyed.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void close();

 private:
  int fd_ = -1;
};

// The operating system's text for an error number.
std::string os_error_text(int err);

// Opens (creating when missing) a file used only for locking.
[[nodiscard]] std::expected<FileHandle, std::string> open_lock_file(const fs::path& path);
// Exclusive lock on the whole file; waits until it is granted.
[[nodiscard]] std::expected<void, std::string> lock_exclusive(const FileHandle& file);

// What a lock attempt that may not wait came to: the lock is this handle's
// now, or another handle holds it. Only a failure of the attempt itself (a
// closed handle, say) is an error.
enum class LockAttempt { kTaken, kBusy };
// Exclusive lock on the whole file, never waiting.
[[nodiscard]] std::expected<LockAttempt, std::string> try_lock_exclusive(const FileHandle& file);

uint32_t current_process_id();
// Whether a process with this id exists, whoever owns it. An id the system
// cannot have given out (0, or beyond its range) names no process.
bool is_process_running(uint32_t pid);

// Raises this process's limit on open descriptors toward `wanted`, never
// past the hard limit and never lowering it; returns the limit in force.
// A loopback server that holds thousands of connections would otherwise
// meet the common default of 1,024.
uint64_t raise_open_file_limit(uint64_t wanted);

// Gives the memory that the allocator holds free back to the system. Freed
// memory otherwise stays with the process: glibc keeps it in the arena of
// the thread that used it (threads get arenas of their own) wherever a
// live block sits above it, and AddressSanitizer keeps it in its
// quarantine and its free lists. Locks each arena in turn, and takes tens
// of milliseconds once hundreds of megabytes were freed: for now and then,
// not for every request.
void release_free_memory();

// Bytes in a mapping of their own, for a large buffer whose size is known
// when it is made: they go back to the system the moment they are
// destroyed, whichever thread destroys them, and pages never written take
// no memory. A block from the allocator would instead stay in the arena of
// the thread that made it (threads get arenas of their own) once another
// thread frees it. Move-only.
class MappedBytes {
 public:
  MappedBytes() = default;
  MappedBytes(MappedBytes&& other) noexcept;
  MappedBytes& operator=(MappedBytes&& other) noexcept;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  ~MappedBytes();

  // `size` zeroed bytes; nullopt when the system refuses them.
  static std::optional<MappedBytes> map(size_t size);

  char* data() const { return data_; }
  size_t size() const { return size_; }
  // Keeps the first `size` bytes and gives back the whole pages past them.
  void shrink(size_t size);

 private:
  void unmap();

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;  // whole pages
};

// Ends both directions of a socket: a thread blocked on it elsewhere wakes
// with an error, and its descriptor stays valid (unlike closing it, which
// wakes nobody and frees the number for reuse). Failures are ignored.
void shutdown_socket(int socket_fd);
void close_socket(int socket_fd);

// A TCP socket whose calls never block, closed on exec, so that the caller
// bounds every wait itself with `wait_socket`; -1 when the system refuses.
int open_nonblocking_socket();
// Starts connecting it to 127.0.0.1 at `port`: 0 when connected or under
// way (`wait_socket` for writing, then `socket_error`), else the error
// number.
int start_loopback_connect(int socket_fd, uint16_t port);
enum class SocketWait { kReady, kTimedOut, kFailed };
// Until the socket can be read (or written), has failed or was shut down,
// or `timeout` has passed. Ready is no promise of data: the next call may
// still find none.
SocketWait wait_socket(int socket_fd, bool for_write, std::chrono::milliseconds timeout);
// The socket's pending error, 0 for none: how a connect ended.
int socket_error(int socket_fd);
// One receive or send that does not wait: the bytes moved (a receive of 0
// means the peer ended), or the error number, EAGAIN when nothing could
// move. A send to a peer that is gone fails with EPIPE, never a signal.
std::expected<size_t, int> socket_receive(int socket_fd, void* data, size_t size);
std::expected<size_t, int> socket_send(int socket_fd, const void* data, size_t size);

// A write to a pipe the reader has closed fails with EPIPE instead of
// killing the process: a hook must not die because its agent stopped
// listening to "{}" before the payload was delivered.
void ignore_broken_pipe();

// Creates (truncating) a file for writing, keeping `mode_from`'s permissions
// when that file exists.
[[nodiscard]] std::expected<FileHandle, std::string> create_for_write(const fs::path& path,
                                                                      const fs::path& mode_from);
[[nodiscard]] std::expected<void, std::string> write_all(const FileHandle& file,
                                                         std::string_view data);
[[nodiscard]] std::expected<void, std::string> flush_to_disk(const FileHandle& file);

[[nodiscard]] std::expected<fs::path, std::string> executable_path();

struct FileInfo {
  bool is_directory = false;
  uint64_t size = 0;
  int64_t modified_ms = 0;
};
// Metadata, links followed; a missing file is an error.
[[nodiscard]] std::expected<FileInfo, std::string> file_info(const fs::path& path);

// Reads at most `max_bytes` of a regular file from byte `offset` on, links
// followed, stopping early at its end (an offset past the end reads
// nothing). Anything else where another application's file is expected (a
// folder, a pipe, a device) is an error: opening a pipe must not block the
// caller, and a device may never end.
[[nodiscard]] std::expected<std::string, std::string> read_regular_file_range(const fs::path& path,
                                                                              uint64_t offset,
                                                                              uint64_t max_bytes);
// Whether `path` is a regular file this process may read, found out
// without blocking: a library that opens the path itself (SQLite) would
// wait forever on a pipe put there.
bool is_readable_regular_file(const fs::path& path);
// The whole of a regular file, under the same rules; nullopt when it does
// not exist, and the system's EFBIG text when it holds more than `max_bytes`.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_regular_file_if_exists(
    const fs::path& path, uint64_t max_bytes);

#endif  // QUORVANE_CORE_PLATFORM_H_
