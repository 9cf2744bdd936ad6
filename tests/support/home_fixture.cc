/*
 * Creates a uniquely named folder under the temporary directory on construction and removes it on
 * destruction. The write and read helpers resolve paths under quorvane() or path_, and they report
 * failures as gtest failures rather than exceptions.
 */
#include "support/home_fixture.h"

#include <atomic>
#include <fstream>
#include <random>
#include <system_error>

#include <gtest/gtest.h>

namespace {

// Tests of several binaries run in parallel: the process id and a random
// tag keep their folders apart, the counter those of one process.
fs::path unique_home() {
  // Static, so names stay distinct across every fixture of one process.
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  fs::path base = fs::temp_directory_path();
  for (;;) {
    fs::path candidate = base / ("quorvane_home_" + std::to_string(current_process_id()) + "_" +
                                 std::to_string(counter++) + "_" + std::to_string(random()));
    std::error_code ec;
    // create_directory returns false with no error when the name already exists, and the loop then
    // tries another name. A real error fails the test and returns the path that was not created.
    if (fs::create_directory(candidate, ec)) return candidate;
    if (ec) {
      ADD_FAILURE() << "cannot create " << candidate << ": " << ec.message();
      return candidate;
    }
  }
}

void write_text(const fs::path& path, std::string_view text) {
  std::error_code ec;
  // Errors here are ignored; a missing folder shows up as the stream failing below.
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace

HomeFixture::HomeFixture() : path_(unique_home()) {}

HomeFixture::~HomeFixture() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

void HomeFixture::write(std::string_view name, std::string_view text) const {
  write_text(quorvane() / name, text);
}

std::optional<std::string> HomeFixture::read(std::string_view name) const {
  const fs::path path = quorvane() / name;
  std::error_code ec;
  // A folder or a missing file gives nullopt, not an empty string.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool HomeFixture::exists(std::string_view name) const {
  std::error_code ec;
  return fs::exists(quorvane() / name, ec);
}

fs::path HomeFixture::make_dir(std::string_view relative) const {
  fs::path dir = path_ / relative;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) ADD_FAILURE() << "cannot create " << dir << ": " << ec.message();
  return dir;
}

fs::path HomeFixture::make_file(std::string_view relative, std::string_view text) const {
  fs::path file = path_ / relative;
  write_text(file, text);
  return file;
}
