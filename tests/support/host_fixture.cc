/*
 * Builds adapter hosts for tests, either by loading a home or by filling one in memory.
 * ScratchHomeTest::reset rebuilds the fixture, the home path and the host together, in that order,
 * because the host takes the fixture's path.
 */
#include "support/host_fixture.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <utility>

#include "hub.h"
#include "settings.h"

AdapterHost load_test_host(const fs::path& home) {
  auto loaded = load_adapter_host(home);
  if (!loaded) {
    ADD_FAILURE() << "the host of " << home << " does not load: " << loaded.error();
    // Returns an empty host so the test can go on after the failure is recorded.
    return AdapterHost{};
  }
  return std::move(*loaded);
}

std::unique_ptr<AdapterHost> in_memory_host(const fs::path& home, uint64_t hub_started_at) {
  auto host = std::make_unique<AdapterHost>();
  host->home = home;
  host->settings = default_settings();
  host->integration_choices = json::object();
  host->session_hub = create_session_hub(hub_started_at);
  return host;
}

void ScratchHomeTest::reset() {
  fixture_ = std::make_unique<HomeFixture>();
  home_ = fixture_->path();
  host_ = in_memory_host(home_);
}

void ScratchHomeTest::write(std::string_view rel, std::string_view text) const {
  fs::create_directories(at(rel).parent_path());
  // Unlike HomeFixture::write, the path is relative to the home itself rather than .quorvane, and
  // a failed write is not reported.
  std::ofstream(at(rel), std::ios::binary) << text;
}

json ScratchHomeTest::read(std::string_view rel) const {
  std::ifstream in(at(rel), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto parsed = parse_json(text);
  // A parse failure gives a JSON string, which never equals an object or array a test expects.
  return parsed ? *parsed : json("<not json>");
}

std::optional<ScratchHomeTest::Stamp> ScratchHomeTest::stamp(std::string_view rel) const {
  struct stat st;
  if (::stat(at(rel).c_str(), &st) != 0) return std::nullopt;
  // The mtime is folded into nanoseconds: 12 s and 5 ns become 12000000005.
  return Stamp{st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}
