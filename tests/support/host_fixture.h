// Adapter hosts for tests of the code that runs on the collector thread:
// one loaded from a home as serve start-up loads it, or one put together in
// memory, plus the fixtures that hold such a host beside its home.
#ifndef QUORVANE_TESTS_SUPPORT_HOST_FIXTURE_H_
#define QUORVANE_TESTS_SUPPORT_HOST_FIXTURE_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "adapters/host.h"
#include "json_util.h"
#include "platform.h"
#include "support/home_fixture.h"

// The host `load_adapter_host` makes of `home`; a failure to load fails the
// test (and gives an empty host).
AdapterHost load_test_host(const fs::path& home);

// A host for `home` that nothing was read into: the default settings, every
// source switched on, and a hub started at `hub_started_at`.
std::unique_ptr<AdapterHost> in_memory_host(const fs::path& home, uint64_t hub_started_at = 0);

// A fresh home and the host loaded from it.
class LoadedHostTest : public ::testing::Test {
 protected:
  LoadedHostTest() : host(load_test_host(home.path())) {}

  HomeFixture home;
  AdapterHost host;
};

// A scratch home for the code that edits other applications' files, with
// an in-memory host whose settings are the defaults; paths are relative to
// the home.
class ScratchHomeTest : public ::testing::Test {
 protected:
  ScratchHomeTest() { reset(); }

  // A fresh, empty home (for tables whose rows each need their own).
  void reset();

  fs::path at(std::string_view rel) const { return home_ / rel; }
  void mkdir(std::string_view rel) const { fs::create_directories(at(rel)); }
  void write(std::string_view rel, std::string_view text) const;
  // The file's JSON, or the text "<not json>".
  json read(std::string_view rel) const;
  void set_path(std::string_view source, std::string path) {
    host_->settings["sources"][std::string(source)]["path"] = std::move(path);
  }

  // Identity of a file's current content: a rewrite through an atomic
  // rename always gives a new inode.
  struct Stamp {
    ino_t inode = 0;
    int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<Stamp> stamp(std::string_view rel) const;

  std::unique_ptr<HomeFixture> fixture_;
  fs::path home_;
  std::unique_ptr<AdapterHost> host_;
};

#endif  // QUORVANE_TESTS_SUPPORT_HOST_FIXTURE_H_
