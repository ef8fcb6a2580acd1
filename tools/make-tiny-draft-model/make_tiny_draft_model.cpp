// make-tiny-draft-model OUT [--misaligned] [--shards N] [--mxfp8] [--mistral] [--scripted]
//                           [--seed N] [--group-size N] [--weight-scale X] [--pad-share X]
// --pad-share X: greedy decoding emits the streaming pad on about X of the generated tokens of the
// default pad reference (20 s of speech-like audio with pauses), on its quietest tokens.
// Writes the tests' tiny draft model (real file formats, synthetic weights) into OUT.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mlx_voxtral_realtime_testsupport/tiny_draft_model.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: make-tiny-draft-model OUT [--misaligned] [--shards N] [--mxfp8] [--mistral]\n"
               "                             [--scripted] [--seed N] [--group-size N] [--weight-scale X]\n"
               "                             [--pad-share X]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kelvo_testsupport::TinyDraftModelOptions options;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto number = [&](int* target) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < 0) return false;
      *target = static_cast<int>(v);
      return true;
    };
    if (arg == "--misaligned") {
      options.misaligned = true;
    } else if (arg == "--mxfp8") {
      options.quantization = kelvo_testsupport::TinyDraftModelOptions::Quantization::Mxfp8;
    } else if (arg == "--mistral") {
      options.layout = kelvo_testsupport::TinyDraftModelOptions::Layout::Mistral;
    } else if (arg == "--scripted") {
      options.scripted = true;
    } else if (arg == "--shards") {
      if (!number(&options.shards)) return usage();
    } else if (arg == "--group-size") {
      if (!number(&options.group_size)) return usage();
    } else if (arg == "--weight-scale") {
      if (i + 1 >= argc) return usage();
      char* end = nullptr;
      options.weight_scale = std::strtof(argv[++i], &end);
      if (*end != '\0' || !(options.weight_scale > 0.0f)) return usage();
    } else if (arg == "--pad-share") {
      if (i + 1 >= argc) return usage();
      char* end = nullptr;
      const double share = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(share >= 0.0 && share <= 1.0)) return usage();
      options.pad_share = share;
    } else if (arg == "--seed") {
      int seed = 0;
      if (!number(&seed)) return usage();
      options.seed = static_cast<uint32_t>(seed);
    } else if (!arg.empty() && arg[0] != '-' && out.empty()) {
      out = arg;
    } else {
      return usage();
    }
  }
  if (out.empty()) return usage();
  auto info = kelvo_testsupport::write_tiny_draft_model(out, options);
  if (!info.ok()) {
    std::fprintf(stderr, "error: %s\n", info.error().to_string().c_str());
    return 1;
  }
  std::printf("wrote %s (%llu tensors)\n", info->weights_path.c_str(),
              static_cast<unsigned long long>(info->tensor_count));
  if (info->pad_epsilon) std::printf("pad channel epsilon %.6f\n", *info->pad_epsilon);
  return 0;
}
