// Crash-test driver: runs one `transcription model download` into a given models directory,
// built against the store variant whose fault points are live (KELVO_MODEL_FAULT_POINT names
// the step at which the process dies). The tests start it as a child process.
//
//   model-download-driver --models DIR [--kind draft|refined] [--force] [--json]
//                         [--break-after-exchange] [--refuse-exchange] [--lock-wait-fd N]
//
// Environment: KELVO_MODEL_MIRROR_URL, SSL_CERT_FILE, KELVO_MODEL_PROGRESS,
// KELVO_MODEL_FAULT_POINT. Exit status: 0 done, 1 the download failed ("error: ..." on
// standard error), 2 bad arguments, 86 a fault point was reached.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libkelvo_core/model/download_command.h"

namespace {

using namespace libkelvo_core;
using namespace libkelvo_core::model;

int usage(const std::string& why) {
  std::fprintf(stderr, "model-download-driver: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ModelCommandEnv env;
  ModelKind kind = ModelKind::Refined;
  bool force = false, json = false;
  int lock_wait_fd = -1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--models") {
      const char* v = value();
      if (v == nullptr) return usage("--models needs a directory");
      env.models_dir = v;
    } else if (arg == "--kind") {
      const char* v = value();
      if (v == nullptr || (std::strcmp(v, "draft") != 0 && std::strcmp(v, "refined") != 0)) {
        return usage("--kind is draft or refined");
      }
      kind = std::strcmp(v, "draft") == 0 ? ModelKind::Draft : ModelKind::Refined;
    } else if (arg == "--force") {
      force = true;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--break-after-exchange") {
      // The installed copy loses a required file right after the exchange, so the
      // installation has to roll back.
      env.install_hooks.after_exchange = [](const std::filesystem::path& target) {
        std::error_code ec;
        std::filesystem::remove(target / "NOTICE", ec);
      };
    } else if (arg == "--refuse-exchange") {
      // A file system without RENAME_EXCHANGE: the exchange falls back to three renames.
      env.install_hooks.exchange = [](const std::filesystem::path&, const std::filesystem::path&) {
        return EINVAL;
      };
    } else if (arg == "--lock-wait-fd") {
      const char* v = value();
      if (v == nullptr) return usage("--lock-wait-fd needs a descriptor");
      lock_wait_fd = std::atoi(v);
    } else {
      return usage("unknown argument " + arg);
    }
  }
  if (env.models_dir.empty()) return usage("--models is required");
  env.legacy_dir = env.models_dir / ".legacy-unused";
  if (lock_wait_fd >= 0) {
    // One byte tells the test that this process is about to wait for the install lock.
    env.on_lock_wait = [lock_wait_fd](const std::filesystem::path&) {
      (void)::write(lock_wait_fd, "w", 1);
      ::close(lock_wait_fd);
    };
  }
  if (const char* progress = std::getenv("KELVO_MODEL_PROGRESS")) env.progress_setting = progress;
  EngineSettings settings;
  if (const char* url = std::getenv("KELVO_MODEL_MIRROR_URL")) settings.model_mirror_url = url;

  kelvo::Status status = download_model_from_mirror_in_cache(env, settings, kind, force, json);
  if (!status.ok()) {
    std::string line = "error: " + status.error().to_string() + "\n";
    (void)::write(2, line.data(), line.size());
    return 1;
  }
  return 0;
}
