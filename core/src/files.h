// Whole-file reads, the atomic JSON write every document goes through, and
// the two whole-file locks (the single-instance lock of `serve` and the
// Codex recovery lock shared with `hook` processes).
#ifndef QUORVANE_CORE_FILES_H_
#define QUORVANE_CORE_FILES_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json_util.h"
#include "platform.h"

// Files of other applications are outside input: anything larger than this
// is refused rather than read into memory.
constexpr uint64_t kMaxReadBytes = 64ull << 20;

// `home`/.quorvane, the folder of every document the system owns.
fs::path quorvane_dir(const fs::path& home);

// `home`/.quorvane/bin/quorvane-runtime-v1.exe: the installed copy of the
// executable that every hook command line runs (the same name on every
// platform).
fs::path installed_runtime_path(const fs::path& home);
// Whether that copy is there as a file (a folder in its place is not).
bool is_runtime_installed(const fs::path& home);

// The whole file. A folder, an unreadable file, anything but a regular file
// (a pipe, a device; never waited on) or one over `max_bytes` is an error
// with the operating system's text.
[[nodiscard]] std::expected<std::string, std::string> read_file(const fs::path& path,
                                                                uint64_t max_bytes = kMaxReadBytes);
// Like read_file, but a file that does not exist is nullopt, not an error.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_file_if_exists(
    const fs::path& path, uint64_t max_bytes = kMaxReadBytes);

// `settings.json` -> `settings.<pid>.tmp`; `name` -> `name.<pid>.tmp`.
fs::path temporary_path_for(const fs::path& target);

// Removes from `folder` (not its subfolders) the temporary files of
// `write_json_atomic` whose writer, named by the process id in the file
// name, no longer runs: a writer killed mid-write leaves one behind, and
// nothing else would ever remove it. Files of running writers, and every
// other file, stay; failures are ignored.
void remove_orphaned_temporary_files(const fs::path& folder);

// Writes the compact JSON to the temporary file beside `target`, flushes it
// to disk and renames it over `target`, creating the folder first. A reader
// sees the old document or the new one, never a part of either.
[[nodiscard]] std::expected<void, std::string> write_json_atomic(const fs::path& target,
                                                                 const json& value);
// The same for a text already written, by a caller that had to measure it.
[[nodiscard]] std::expected<void, std::string> write_text_atomic(const fs::path& target,
                                                                 std::string_view text);

// There is no unlock: a lock lasts until its handle is closed. The
// blocking lock waits until it is granted; the other tells a lock held
// elsewhere (kBusy) from a failed attempt (the error).
[[nodiscard]] std::expected<void, std::string> lock_file_exclusive(const FileHandle& file);
[[nodiscard]] std::expected<LockAttempt, std::string> try_lock_file_exclusive(
    const FileHandle& file);

#endif  // QUORVANE_CORE_FILES_H_
