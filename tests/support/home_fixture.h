// A throw-away home directory for tests: a fresh folder under the system's
// temporary directory, with helpers for the `.quorvane` files the service
// reads and writes. The folder and everything in it go when the fixture
// does.
#ifndef QUORVANE_TESTS_SUPPORT_HOME_FIXTURE_H_
#define QUORVANE_TESTS_SUPPORT_HOME_FIXTURE_H_

#include <optional>
#include <string>
#include <string_view>

#include "platform.h"

class HomeFixture {
 public:
  HomeFixture();
  ~HomeFixture();
  HomeFixture(const HomeFixture&) = delete;
  HomeFixture& operator=(const HomeFixture&) = delete;

  const fs::path& path() const { return path_; }
  // `home`/.quorvane (not created until a file is written into it).
  fs::path quorvane() const { return path_ / ".quorvane"; }

  // Writes `text` to `.quorvane/<name>`, creating the folders on the way.
  void write(std::string_view name, std::string_view text) const;
  // The bytes of `.quorvane/<name>`, or nullopt when it cannot be read.
  std::optional<std::string> read(std::string_view name) const;
  bool exists(std::string_view name) const;
  // Creates `home`/<relative> as a folder (with its parents) and returns it.
  fs::path make_dir(std::string_view relative) const;
  // Writes `text` to `home`/<relative> and returns its path.
  fs::path make_file(std::string_view relative, std::string_view text) const;

 private:
  fs::path path_;
};

#endif  // QUORVANE_TESTS_SUPPORT_HOME_FIXTURE_H_
