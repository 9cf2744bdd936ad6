/*
 * Checks two startup lookups. option_value returns the argument after the first exact match of an
 * option name anywhere in the list. resolve_home_dir takes the first --home value, and otherwise
 * the first of QUORVANE_HOME, HOME and USERPROFILE that is set. HomeEnvironment saves those three
 * variables when built and writes them back when destroyed, so the resolve cases can set and unset
 * them without leaking into other tests.
 */
#include "home.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

TEST(OptionValueTest, TheArgumentAfterTheFirstOccurrenceWhateverItLooksLike) {
  struct Case {
    Args args;
    std::optional<std::string> value;
  };
  // The value is taken verbatim, even when it looks like another option or is empty. Only a
  // missing next argument, the joined --source=x form or a different letter case gives nullopt.
  const std::vector<Case> cases = {
      {{"quorvane-runtime", "hook", "--source", "mallowen"}, "mallowen"},
      {{"quorvane-runtime", "hook", "--source", "a", "--source", "b"}, "a"},
      {{"quorvane-runtime", "hook", "--source", "--home"}, "--home"},
      {{"quorvane-runtime", "hook", "--source", ""}, ""},
      {{"quorvane-runtime", "hook", "--source"}, std::nullopt},
      {{"quorvane-runtime", "hook", "--source=mallowen"}, std::nullopt},
      {{"quorvane-runtime", "hook", "--Source", "x"}, std::nullopt},
      // The program name and the command word are searched too.
      {{"--source", "hook"}, "hook"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string line;
    // The space-joined arguments serve only as the failure message, so a mismatch shows which case
    // failed.
    for (const std::string& arg : c.args) line += arg + " ";
    EXPECT_EQ(option_value(c.args, "--source"), c.value) << line;
  }
}

// Sets or unsets the home variables for one test and puts them back after.
class HomeEnvironment {
 public:
  HomeEnvironment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // An unset variable is stored as nullopt, not as an empty string, so the destructor unsets
      // it again instead of leaving it set and empty.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~HomeEnvironment() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  void set_all(std::optional<std::string> quorvane, std::optional<std::string> home,
               std::optional<std::string> userprofile) {
    set("QUORVANE_HOME", quorvane);
    set("HOME", home);
    set("USERPROFILE", userprofile);
  }

 private:
  static constexpr const char* kNames[] = {"QUORVANE_HOME", "HOME", "USERPROFILE"};
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ResolveHomeDirTest, TheFirstHomeOptionThenTheFirstVariableThatIsSet) {
  HomeEnvironment environment;
  using Maybe = std::optional<std::string>;
  struct Case {
    Args args;
    Maybe quorvane, home, userprofile;
    std::string expected;
  };
  const Args plain = {"quorvane-runtime", "serve"};
  const std::vector<Case> cases = {
      {{"quorvane-runtime", "serve", "--home", "/a", "--home", "/b"}, "/q", "/h", "/u", "/a"},
      {{"quorvane-runtime", "serve", "--home", ""}, "/q", "/h", "/u", ""},
      // No value after the option: as if it were not there.
      {{"quorvane-runtime", "serve", "--home"}, "/q", "/h", "/u", "/q"},
      {{"quorvane-runtime", "serve", "--home=/a"}, "/q", "/h", "/u", "/q"},
      {plain, "/q", "/h", "/u", "/q"},
      {plain, "", "/h", "/u", ""},  // set, though empty
      {plain, std::nullopt, "/h", "/u", "/h"},
      {plain, std::nullopt, std::nullopt, "/u", "/u"},
      {plain, std::nullopt, std::nullopt, std::nullopt, ""},
      // Not valid text, taken unconverted.
      {{"quorvane-runtime", "serve", "--home", "/tmp/\xff"}, "/q", "/h", "/u", "/tmp/\xff"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // All three variables are rewritten for every case, so nothing carries over from the case
    // before. The set-but-empty QUORVANE_HOME case shows that being set, not being non-empty,
    // decides the choice.
    environment.set_all(c.quorvane, c.home, c.userprofile);
    EXPECT_EQ(resolve_home_dir(c.args).string(), c.expected) << "case " << i;
  }
}

}  // namespace
