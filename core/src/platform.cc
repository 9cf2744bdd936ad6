#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator takes the place of glibc's; g++ ships no
// header that declares its purge.
extern "C" void __sanitizer_purge_allocator();
#endif

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() { close(); }

int FileHandle::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void FileHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string os_error_text(int err) { return std::strerror(err); }

std::expected<FileHandle, std::string> open_lock_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return FileHandle(fd);
}

// flock, not fcntl record locks: those belong to the process and vanish
// when any descriptor of the file is closed.
std::expected<void, std::string> lock_exclusive(const FileHandle& file) {
  while (::flock(file.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  return {};
}

std::expected<LockAttempt, std::string> try_lock_exclusive(const FileHandle& file) {
  while (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return LockAttempt::kBusy;  // flock's word for "held elsewhere"
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  return LockAttempt::kTaken;
}

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

bool is_process_running(uint32_t pid) {
  // kill() reads 0 and negative ids as process groups: never pass one.
  if (pid == 0 || pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // EPERM: it exists, under another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

uint64_t raise_open_file_limit(uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;  // the common default
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = static_cast<rlim_t>(wanted);
    if (limit.rlim_max != RLIM_INFINITY && raised.rlim_cur > limit.rlim_max)
      raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = raised.rlim_cur;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max()
                                         : static_cast<uint64_t>(limit.rlim_cur);
}

void release_free_memory() {
#if defined(__SANITIZE_ADDRESS__)
  // Empties the quarantine too: what was freed before now is no longer
  // watched for use after its free.
  __sanitizer_purge_allocator();
#elif defined(__GLIBC__)
  // Every arena, not only the main one; 0: keep no free pages at the top.
  // (ThreadSanitizer's allocator, which has no such call, keeps its own.)
  ::malloc_trim(0);
#endif
}

MappedBytes::MappedBytes(MappedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

MappedBytes& MappedBytes::operator=(MappedBytes&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

MappedBytes::~MappedBytes() { unmap(); }

namespace {

size_t whole_pages(size_t bytes) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

std::optional<MappedBytes> MappedBytes::map(size_t size) {
  MappedBytes bytes;
  if (size == 0) return bytes;
  const size_t mapped = whole_pages(size);
  void* data = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return std::nullopt;
  bytes.data_ = static_cast<char*>(data);
  bytes.size_ = size;
  bytes.mapped_ = mapped;
  return bytes;
}

void MappedBytes::shrink(size_t size) {
  if (size >= size_) return;
  const size_t kept = whole_pages(size);
  if (kept == 0) {
    unmap();
    return;
  }
  if (kept < mapped_) ::munmap(data_ + kept, mapped_ - kept);
  mapped_ = kept;
  size_ = size;
}

void MappedBytes::unmap() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

void shutdown_socket(int socket_fd) { ::shutdown(socket_fd, SHUT_RDWR); }

void close_socket(int socket_fd) { ::close(socket_fd); }

int open_nonblocking_socket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

int start_loopback_connect(int socket_fd, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return 0;
  // EINTR: the connection goes on being made, as after EINPROGRESS.
  return errno == EINPROGRESS || errno == EINTR ? 0 : errno;
}

SocketWait wait_socket(int socket_fd, bool for_write, std::chrono::milliseconds timeout) {
  pollfd entry{};
  entry.fd = socket_fd;
  entry.events = for_write ? POLLOUT : POLLIN;
  const int limit = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
      timeout.count(), 0, std::numeric_limits<int>::max()));
  const int ready = ::poll(&entry, 1, limit);
  if (ready > 0) return SocketWait::kReady;  // an error or a hang-up too: the next call tells
  if (ready == 0 || errno == EINTR) return SocketWait::kTimedOut;
  return SocketWait::kFailed;
}

int socket_error(int socket_fd) {
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

std::expected<size_t, int> socket_receive(int socket_fd, void* data, size_t size) {
  const ssize_t n = ::recv(socket_fd, data, size, MSG_DONTWAIT);
  if (n < 0) return std::unexpected(errno == EWOULDBLOCK ? EAGAIN : errno);
  return static_cast<size_t>(n);
}

std::expected<size_t, int> socket_send(int socket_fd, const void* data, size_t size) {
  const ssize_t n = ::send(socket_fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) return std::unexpected(errno == EWOULDBLOCK ? EAGAIN : errno);
  return static_cast<size_t>(n);
}

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

std::expected<FileHandle, std::string> create_for_write(const fs::path& path,
                                                        const fs::path& mode_from) {
  // Keep the permissions of a file we replace (another application's hook
  // file); our own new files are private to the user.
  mode_t mode = 0600;
  struct stat st;
  if (::stat(mode_from.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    mode = st.st_mode & 07777;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  ::fchmod(fd, mode);  // O_CREAT's mode is filtered by the umask
  return FileHandle(fd);
}

std::expected<void, std::string> write_all(const FileHandle& file, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(file.fd(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<void, std::string> flush_to_disk(const FileHandle& file) {
  if (::fsync(file.fd()) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<fs::path, std::string> executable_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return std::unexpected(os_error_text(errno));
  return fs::path(std::string(buf, static_cast<size_t>(n)));
}

std::expected<FileInfo, std::string> file_info(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  FileInfo info;
  info.is_directory = S_ISDIR(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  // Saturates: a file may carry any time stamp.
  int64_t ms;
  if (__builtin_mul_overflow(static_cast<int64_t>(st.st_mtim.tv_sec), int64_t{1000}, &ms))
    ms = st.st_mtim.tv_sec < 0 ? std::numeric_limits<int64_t>::min()
                               : std::numeric_limits<int64_t>::max();
  if (__builtin_add_overflow(ms, static_cast<int64_t>(st.st_mtim.tv_nsec / 1000000), &ms))
    ms = std::numeric_limits<int64_t>::max();
  info.modified_ms = ms;
  return info;
}

namespace {

// The reads of a regular file, failing with the system's error number so
// that callers can tell a missing file from the rest.
std::expected<std::string, int> read_regular(const fs::path& path, uint64_t offset,
                                             uint64_t max_bytes) {
  // Opened read-only and never locked: the owner keeps writing, renaming
  // and deleting the file meanwhile. O_NONBLOCK: a pipe put where the file
  // belongs would otherwise wait for a writer forever; it has no effect on
  // the reads of a regular file.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.valid()) return std::unexpected(errno);
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
    return std::unexpected(EINVAL);

  const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  std::string data;
  const uint64_t left = size > offset ? size - offset : 0;
  data.reserve(static_cast<size_t>(std::min<uint64_t>(max_bytes, left)));
  char buf[65536];
  while (data.size() < max_bytes) {
    const uint64_t at = offset + data.size();
    if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) break;
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(sizeof buf, max_bytes - data.size()));
    ssize_t n = ::pread(file.fd(), buf, want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

std::expected<std::string, std::string> read_regular_file_range(const fs::path& path,
                                                                uint64_t offset,
                                                                uint64_t max_bytes) {
  auto data = read_regular(path, offset, max_bytes);
  if (!data) return std::unexpected(os_error_text(data.error()));
  return std::move(*data);
}

bool is_readable_regular_file(const fs::path& path) {
  return read_regular(path, 0, 0).has_value();
}

std::expected<std::optional<std::string>, std::string> read_regular_file_if_exists(
    const fs::path& path, uint64_t max_bytes) {
  // One byte past the limit tells a file that is too large.
  const uint64_t wanted = max_bytes < std::numeric_limits<uint64_t>::max() ? max_bytes + 1 : max_bytes;
  auto data = read_regular(path, 0, wanted);
  if (!data) {
    if (data.error() == ENOENT) return std::optional<std::string>();
    return std::unexpected(os_error_text(data.error()));
  }
  if (data->size() > max_bytes) return std::unexpected(os_error_text(EFBIG));
  return std::optional<std::string>(std::move(*data));
}
