#include "runtime_binary.h"

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <vector>

#include "files.h"

namespace {

// Streams `from` into the open file, so that an executable of any size is
// copied without holding it in memory.
std::expected<void, std::string> copy_contents(const fs::path& from, const FileHandle& to) {
  std::FILE* in = std::fopen(from.c_str(), "rbe");
  if (!in) return std::unexpected(os_error_text(errno));
  std::vector<char> buffer(1 << 20);
  std::expected<void, std::string> result;
  while (true) {
    size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
    if (n > 0) {
      result = write_all(to, std::string_view(buffer.data(), n));
      if (!result) break;
    }
    if (n < buffer.size()) {
      if (std::ferror(in)) result = std::unexpected(os_error_text(errno ? errno : EIO));
      break;
    }
  }
  std::fclose(in);
  return result;
}

}  // namespace

std::expected<fs::path, std::string> install_runtime_binary(const fs::path& home) {
  auto exe = executable_path();
  if (!exe) return std::unexpected(exe.error());
  const fs::path installed = installed_runtime_path(home);
  const fs::path dir = installed.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));

  const fs::path staged = dir / "quorvane-runtime-v1.new";
  // A copy left by an interrupted run may be read-only (it carries the
  // executable's mode), which would block truncating it in place.
  fs::remove(staged, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  {
    // The new file takes the running executable's permission bits, so the
    // hook command stays executable.
    auto file = create_for_write(staged, *exe);
    if (!file) return std::unexpected(file.error());
    if (auto copied = copy_contents(*exe, *file); !copied)
      return std::unexpected(copied.error());
    // On disk before the rename: a crash must not leave a truncated
    // executable under the name every hook runs.
    if (auto flushed = flush_to_disk(*file); !flushed)
      return std::unexpected(flushed.error());
  }
  if (std::rename(staged.c_str(), installed.c_str()) != 0)
    return std::unexpected(os_error_text(errno));
  return installed;
}
