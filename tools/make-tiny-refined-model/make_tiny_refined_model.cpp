// make-tiny-refined-model OUT [--chain] [--self-loop] [--dense] [--aligned] [--seed N]
//     [--broken NAME] [--not-special TOKEN] [dimension options]
// Writes the tiny refined model of the tests into OUT. --broken takes a broken variant or a folder
// fault of the tests (kRefinedFolderFaults), so that demonstrations use the tests' fixtures.
// Dimension options, up to real size for
// benchmarks: --encoder-width --encoder-layers --encoder-heads --ff-expansion --conv-kernel
// --decoder-width --decoder-layers --decoder-heads --decoder-inner --max-sequence-length --vocab.
// Prints what it wrote; a chain model also prints the text greedy decoding must give.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvo_mlx_cohere_testsupport/tiny_refined_model.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: make-tiny-refined-model OUT [--chain] [--self-loop] [--dense] [--aligned] [--seed N]\n"
               "       [--broken NAME] [--not-special TOKEN] [--encoder-width N] [--encoder-layers N]\n"
               "       [--encoder-heads N] [--ff-expansion N] [--conv-kernel N] [--decoder-width N]\n"
               "       [--decoder-layers N] [--decoder-heads N] [--decoder-inner N]\n"
               "       [--max-sequence-length N] [--vocab N]\n"
               "broken variants:");
  for (std::string_view name : kelvo_testsupport::kRefinedBrokenVariants) {
    std::fprintf(stderr, " %.*s", static_cast<int>(name.size()), name.data());
  }
  std::fprintf(stderr, "\nfolder faults (default dimensions; see tiny_refined_model.h):");
  for (std::string_view name : kelvo_testsupport::kRefinedFolderFaults) {
    std::fprintf(stderr, " %.*s", static_cast<int>(name.size()), name.data());
  }
  std::fprintf(stderr, "\n");
  return 2;
}

bool is_folder_fault(std::string_view name) {
  for (std::string_view f : kelvo_testsupport::kRefinedFolderFaults) {
    if (f == name) return true;
  }
  return false;
}

bool parse_int(const char* text, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > (1L << 30)) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  kelvo_testsupport::TinyRefinedModelOptions o;
  std::string out;
  struct IntFlag {
    const char* name;
    int* value;
  } int_flags[] = {{"--encoder-width", &o.encoder_width},
                   {"--encoder-layers", &o.encoder_layers},
                   {"--encoder-heads", &o.encoder_heads},
                   {"--ff-expansion", &o.ff_expansion},
                   {"--conv-kernel", &o.conv_kernel},
                   {"--decoder-width", &o.decoder_width},
                   {"--decoder-layers", &o.decoder_layers},
                   {"--decoder-heads", &o.decoder_heads},
                   {"--decoder-inner", &o.decoder_inner},
                   {"--max-sequence-length", &o.max_sequence_length},
                   {"--vocab", &o.vocab_size}};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--chain") {
      o.chain = true;
    } else if (arg == "--self-loop") {
      o.self_loop = true;
    } else if (arg == "--dense") {
      o.dense = true;
    } else if (arg == "--aligned") {
      o.aligned = true;
    } else if (arg == "--seed" && has_value) {
      o.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--broken" && has_value) {
      o.broken = argv[++i];
    } else if (arg == "--not-special" && has_value) {
      o.not_special_token = argv[++i];
    } else if (arg.rfind("--", 0) == 0) {
      bool matched = false;
      for (const IntFlag& f : int_flags) {
        if (arg == f.name && has_value) {
          if (!parse_int(argv[++i], f.value)) return usage();
          matched = true;
        }
      }
      if (!matched) return usage();
    } else if (out.empty()) {
      out = arg;
    } else {
      return usage();
    }
  }
  if (out.empty()) return usage();

  // A folder fault breaks the files of a whole model after it is written.
  const std::string fault = is_folder_fault(o.broken) ? o.broken : std::string();
  if (!fault.empty()) o.broken.clear();
  auto info = kelvo_testsupport::write_tiny_refined_model(out, o);
  if (info.ok() && !fault.empty()) {
    if (auto broken = kelvo_testsupport::apply_refined_folder_fault(*info, fault); !broken.ok()) {
      info = std::move(broken).error();
    }
  }
  if (!info.ok()) {
    std::fprintf(stderr, "error: %s\n", info.error().to_string().c_str());
    return 1;
  }
  std::printf("wrote %s: %zu tensors, vocabulary %u, data start %llu\n", info->weights_path.c_str(),
              info->tensor_count, info->vocab_size, static_cast<unsigned long long>(info->data_start));
  if (!info->broken_tensor.empty()) std::printf("broken tensor: %s\n", info->broken_tensor.c_str());
  if (!fault.empty()) std::printf("folder fault: %s\n", fault.c_str());
  if (o.chain || o.self_loop) {
    std::printf("chain ids:");
    for (uint32_t id : info->chain_ids) std::printf(" %u", id);
    std::printf("\nexpected text: %s\n", o.self_loop ? "(never ends)" : info->expected_text.c_str());
  }
  return 0;
}
