#include "files.h"

#include <cerrno>
#include <fstream>
#include <limits>
#include <string_view>
#include <system_error>

fs::path quorvane_dir(const fs::path& home) { return home / ".quorvane"; }

fs::path installed_runtime_path(const fs::path& home) {
  return home / ".quorvane/bin/quorvane-runtime-v1.exe";
}

bool is_runtime_installed(const fs::path& home) {
  auto info = file_info(installed_runtime_path(home));
  return info && !info->is_directory;
}

std::expected<std::string, std::string> read_file(const fs::path& path,
                                                  uint64_t max_bytes) {
  auto read = read_file_if_exists(path, max_bytes);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(os_error_text(ENOENT));
  return std::move(**read);
}

std::expected<std::optional<std::string>, std::string> read_file_if_exists(
    const fs::path& path, uint64_t max_bytes) {
  // Only a regular file: a pipe put in place of a settings or hook file
  // would otherwise hold the reader, a hook process and its agent with it,
  // until something writes to it.
  return read_regular_file_if_exists(path, max_bytes);
}

fs::path temporary_path_for(const fs::path& target) {
  std::string name = target.filename().string();
  std::string pid = std::to_string(current_process_id());
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0)
    name += "." + pid + ".tmp";
  else
    name = name.substr(0, dot + 1) + pid + ".tmp";
  return target.parent_path() / name;
}

namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";

// The writer's process id in a name `temporary_path_for` made: decimal
// digits, as the process id is written, between the last two dots before
// `.tmp`, after a name of at least one character.
std::optional<uint32_t> temporary_file_writer(std::string_view name) {
  if (!name.ends_with(kTemporarySuffix)) return std::nullopt;
  name.remove_suffix(kTemporarySuffix.size());
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view digits = name.substr(dot + 1);
  if (digits.empty() || digits.size() > 10 || digits.front() == '0') return std::nullopt;
  uint64_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<uint64_t>(c - '0');
  }
  if (pid > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(pid);
}

}  // namespace

void remove_orphaned_temporary_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
    std::optional<uint32_t> writer = temporary_file_writer(it->path().filename().native());
    if (!writer || is_process_running(*writer)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

std::expected<void, std::string> write_json_atomic(const fs::path& target,
                                                   const json& value) {
  return write_text_atomic(target, dump_compact(value));
}

std::expected<void, std::string> write_text_atomic(const fs::path& target,
                                                   std::string_view text) {
  // Only an empty path or a root (or a folder path ending in a separator)
  // lacks a parent folder; a bare relative name lives in the current one.
  if (target.empty() || !target.has_filename()) return std::unexpected("invalid path");
  if (fs::path parent = target.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
  }

  fs::path temp = temporary_path_for(target);
  auto file = create_for_write(temp, target);
  if (!file) return std::unexpected(file.error());
  if (auto w = write_all(*file, text); !w) return w;
  if (auto s = flush_to_disk(*file); !s) return s;
  if (std::rename(temp.c_str(), target.c_str()) != 0)
    return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<void, std::string> lock_file_exclusive(const FileHandle& file) {
  return lock_exclusive(file);
}

std::expected<LockAttempt, std::string> try_lock_file_exclusive(const FileHandle& file) {
  return try_lock_exclusive(file);
}
