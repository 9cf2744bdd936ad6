#include "platform.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::expected<void, std::string> try_lock_exclusive(const FileHandle& file) {
  while (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  return {};
}

bool is_lock_busy_message(std::string_view message) {
  return message == os_error_text(EWOULDBLOCK) || message == os_error_text(EAGAIN);
}

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

bool widen_listen_backlog(int socket_fd, int backlog) {
  return ::listen(socket_fd, backlog) == 0;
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
  info.modified_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 +
                     st.st_mtim.tv_nsec / 1000000;
  return info;
}
