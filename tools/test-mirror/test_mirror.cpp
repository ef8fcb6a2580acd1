// test-mirror: a model mirror for trying `transcription model download` by hand.
//
//   test-mirror pack OUT [ID=]MODEL_DIR...
//       Packs each model directory into OUT/archives/{ID}-v1.tar.zst (ID defaults to the
//       directory's name) and writes OUT/manifest.json with their sizes and SHA-256s.
//   test-mirror serve DIR [--port N] [--cert-dir D] [--expired-certificate | --wrong-host-certificate]
//       Serves DIR over HTTPS on 127.0.0.1 (ranges included) until interrupted. The CA that
//       signed the server certificate is written to D (a new temporary folder by default);
//       the base URL and the CA file are printed.
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "libkelvo_core/model/testing/https_mirror.h"
#include "libkelvo_core/model/testing/mirror_folder.h"

namespace {

namespace fs = std::filesystem;
namespace mt = libkelvo_core::model::testing;

int usage() {
  std::fprintf(stderr,
               "usage: test-mirror pack OUT [ID=]MODEL_DIR...\n"
               "       test-mirror serve DIR [--port N] [--cert-dir D]\n"
               "                             [--expired-certificate | --wrong-host-certificate]\n");
  return 2;
}

int pack(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage();
  std::vector<mt::MirrorModel> models;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    size_t eq = arg.find('=');
    mt::MirrorModel model;
    model.dir = eq == std::string::npos ? arg : arg.substr(eq + 1);
    model.id = eq == std::string::npos ? fs::absolute(model.dir).lexically_normal().filename().string()
                                       : arg.substr(0, eq);
    if (model.id.empty()) model.id = fs::absolute(model.dir).lexically_normal().parent_path().filename().string();
    models.push_back(std::move(model));
  }
  auto entries = mt::build_mirror_folder(args[0], models);
  if (!entries.ok()) {
    std::fprintf(stderr, "error: %s\n", entries.error().to_string().c_str());
    return 1;
  }
  for (const auto& e : *entries) {
    std::printf("%s %s %s %llu bytes sha256 %s\n", e.id.c_str(), e.version.c_str(), e.archive_path.c_str(),
                static_cast<unsigned long long>(e.archive_size_bytes), e.archive_sha256.c_str());
  }
  std::printf("manifest: %s\n", (fs::path(args[0]) / "manifest.json").c_str());
  return 0;
}

int serve(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  mt::HttpsMirrorOptions options;
  options.serve_dir = fs::absolute(args[0]);
  options.log_requests = true;
  fs::path cert_dir;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--port" && i + 1 < args.size()) {
      char* end = nullptr;
      long port = std::strtol(args[++i].c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage();
      options.port = static_cast<uint16_t>(port);
    } else if (arg == "--cert-dir" && i + 1 < args.size()) {
      cert_dir = args[++i];
    } else if (arg == "--expired-certificate") {
      options.certificate = mt::ServerCertificate::kExpired;
    } else if (arg == "--wrong-host-certificate") {
      options.certificate = mt::ServerCertificate::kWrongHost;
    } else {
      return usage();
    }
  }
  std::error_code ec;
  if (!fs::is_directory(*options.serve_dir, ec)) {
    std::fprintf(stderr, "error: %s is not a directory\n", options.serve_dir->c_str());
    return 1;
  }
  if (!fs::exists(*options.serve_dir / "manifest.json", ec)) {
    std::fprintf(stderr, "warning: %s has no manifest.json (make one with `test-mirror pack`)\n",
                 options.serve_dir->c_str());
  }
  if (cert_dir.empty()) {
    std::string pattern = (fs::temp_directory_path() / "kelvo-test-mirror-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("error: mkdtemp");
      return 1;
    }
    cert_dir = pattern;
  } else {
    fs::create_directories(cert_dir, ec);
  }

  // The serving thread inherits this mask; the main thread takes the signals with sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    mt::HttpsMirror mirror(cert_dir, options);
    std::printf("serving %s\n", options.serve_dir->c_str());
    std::printf("base url: %s\n", mirror.base_url().c_str());
    std::printf("ca file: %s\n", mirror.ca_file().c_str());
    std::printf("try: KELVO_MODEL_MIRROR_URL=%s SSL_CERT_FILE=%s orvik-helper transcription model download --kind refined\n",
                mirror.base_url().c_str(), mirror.ca_file().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    std::fprintf(stderr, "stopping\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string mode = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (mode == "pack") return pack(args);
  if (mode == "serve") return serve(args);
  return usage();
}
