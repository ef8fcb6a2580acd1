// These tests change the real environment of the test process; CTest runs each test in a
// process of its own, and the fixture restores what it changed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libkelvo_core/model/dirs.h"
#include "libkelvo_core/settings/engine_settings.h"
#include "libkelvo_core/settings/env_values.h"

// The null-terminated array of "NAME=value" strings that POSIX defines; a program has to declare
// it itself.
extern char** environ;

namespace libkelvo_core {
namespace {

// Gives each test an environment without KELVO_ variables and with a fixed HOME. SetUp records
// what it removes in saved_, and TearDown uses that record both to restore old values and to
// recognise variables the test added.
class SettingsProcessEnv : public testing::Test {
 protected:
  void SetUp() override {
    // Names are collected before anything is unset, because unsetenv shifts the array this loop is
    // walking.
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      if (name.starts_with("KELVO_")) names.push_back(name);
    }
    // These three are recorded even when they are not set. The nullopt entry then tells TearDown
    // to remove a value that a test put there.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) names.push_back(name);
    for (const std::string& name : names) {
      const char* value = getenv(name.c_str());
      // The value is copied before unsetenv, since the pointer from getenv must not be relied on
      // after the environment changes.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      unsetenv(name.c_str());
    }
    // With HOME unset the lookup would go on to the account's home, and the expected paths would
    // depend on who runs the test.
    setenv("HOME", "/nonexistent-kelvo-process-home", 1);
  }
  void TearDown() override {
    for (char** e = environ; *e != nullptr;) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      // First pass: drop KELVO_ variables that the test introduced. Those that existed before are
      // in saved_ and get their old value back in the loop below.
      if (name.starts_with("KELVO_") && !saved_.count(name)) {
        unsetenv(name.c_str());
        e = environ;  // unsetenv shifts the array
      } else {
        ++e;
      }
    }
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(SettingsProcessEnv, DefaultsEqualFromEnvWithNothingSet) {
  EngineSettings from_env = EngineSettings::from_env();
  EXPECT_EQ(from_env, EngineSettings::defaults());
  EXPECT_EQ(from_env.refine_model_dir,
            "/nonexistent-kelvo-process-home/.local/share/kelvo/models/model-6bit");
}

TEST_F(SettingsProcessEnv, ReadsTheProcessEnvironment) {
  setenv("KELVO_VAD", "off", 1);
  // This is the older name of KELVO_REFINE_MODEL. It takes effect here because the current name is
  // not set.
  setenv("KELVO_COHERE_FINAL", "0", 1);
  // The blanks around the number are accepted: " 512 " reads as 512.
  setenv("KELVO_MLX_LIVE_DECODER_WINDOW_TOKENS", " 512 ", 1);
  setenv("XDG_DATA_HOME", "/xdg-data", 1);
  EngineSettings s = EngineSettings::from_env();
  EXPECT_FALSE(s.vad_enabled);
  EXPECT_FALSE(s.refine_enabled);
  EXPECT_EQ(s.live_decoder_window_tokens, 512u);
  EXPECT_EQ(s.refine_model_dir, "/xdg-data/kelvo/models/model-6bit");
  EXPECT_EQ(process_env_flag("KELVO_VAD"), false);
  EXPECT_EQ(process_renamed_env_flag("KELVO_REFINE_MODEL", "KELVO_COHERE_FINAL"), false);
}

TEST_F(SettingsProcessEnv, NonUtf8CurrentValueHidesTheLegacyOne) {
  // A lone 0xff byte is never valid UTF-8. The variable is set but unreadable, and that must leave
  // the default (true) in place; falling through to the legacy "0" would turn refinement off.
  setenv("KELVO_REFINE_MODEL", "\xff", 1);
  setenv("KELVO_COHERE_FINAL", "0", 1);
  setenv("KELVO_REFINE_ON_PAUSE", "\xfe", 1);
  setenv("KELVO_COHERE_REFINE_ON_PAUSE", "0", 1);
  // A path keeps its raw bytes, so the same kind of value that is unusable as a flag is valid
  // here.
  setenv("KELVO_START_SOUND", "/sounds/\xff.wav", 1);
  EngineSettings s = EngineSettings::from_env();
  EXPECT_TRUE(s.refine_enabled);
  EXPECT_TRUE(s.refine_on_pause);
  EXPECT_EQ(s.start_sound, std::filesystem::path("/sounds/\xff.wav"));
  EXPECT_EQ(process_env_flag("KELVO_REFINE_ON_PAUSE"), std::nullopt);
  EXPECT_EQ(process_env_positive_usize("KELVO_START_SOUND"), std::nullopt);
  EXPECT_FALSE(process_renamed_env_bool("KELVO_REFINE_ON_PAUSE", "KELVO_COHERE_REFINE_ON_PAUSE",
                                        false));
}

TEST_F(SettingsProcessEnv, ModelDirectoriesFollowXdgAndHome) {
  setenv("XDG_CACHE_HOME", "/xdg-cache", 1);
  // XDG_DATA_HOME was cleared by the fixture, so this path comes from HOME, while the legacy one
  // follows the XDG_CACHE_HOME set above.
  EXPECT_EQ(model::kelvo_models_dir(),
            "/nonexistent-kelvo-process-home/.local/share/kelvo/models");
  EXPECT_EQ(model::legacy_kelvo_models_cache_dir(), "/xdg-cache/kelvo/models");
  EXPECT_EQ(model::resolve_model_dir("model-4bit"),
            "/nonexistent-kelvo-process-home/.local/share/kelvo/models/model-4bit");
}

}  // namespace
}  // namespace libkelvo_core
