/*
 * Sends one recording through a resident runtime twice, with the idle unload between the two
 * calls, and reports when the loaded flag changes. Arguments are checked and the samples read
 * before the runtime is spawned, so bad input fails early. Both calls share the samples, the
 * runtime and one printer that remembers the last flag shown. The wait between them polls that
 * flag and measures from the moment the first call returned.
 */
#include "resident_probe.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelvo_mlx_cohere/runtime/resident_runtime.h"
#include "wav.h"

namespace refined_probe {
namespace {

using Steady = std::chrono::steady_clock;
using kelvo_mlx_cohere::runtime::CohereResidentRuntime;

constexpr const char* kUsage = "usage: refined-model-probe DIR --resident SECS --transcribe F.wav\n";
// The caller's token cap of each transcription; the chain sentence is far shorter.
constexpr uint64_t kMaxNewTokens = 256;

double seconds_since(Steady::time_point t) {
  return std::chrono::duration<double>(Steady::now() - t).count();
}

kelvo::Result<std::vector<int16_t>> read_wav(const std::string& path) {
  KELVO_ASSIGN_OR_RETURN(std::string bytes, session_client::read_pcm16_mono_16k(path));
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                      (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return samples;
}

// Prints the loaded flag when it differs from the last one printed.
class LoadedPrinter {
 public:
  // Starts from the current flag, so the initial state itself is not printed, only later changes.
  // Holds a reference: the runtime must outlive the printer.
  explicit LoadedPrinter(const CohereResidentRuntime& runtime)
      : runtime_(runtime), last_(runtime.is_loaded()) {}
  bool changed() const { return runtime_.is_loaded() != last_; }
  void print_change(const std::string& note = "") {
    // Reads the flag once, so the comparison, the remembered value and the printed line agree even
    // if the flag flips meanwhile.
    const bool now = runtime_.is_loaded();
    if (now == last_) return;
    last_ = now;
    std::string line = now ? "loaded=true" : "loaded=false";
    if (!note.empty()) line += " " + note;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

 private:
  const CohereResidentRuntime& runtime_;
  bool last_;
};

// Sets *answered as soon as the call returns, before looking at the result, so it is valid on
// failure too.
int transcribe_once(CohereResidentRuntime& runtime, const std::vector<int16_t>& samples,
                    LoadedPrinter& loaded, Steady::time_point* answered) {
  const Steady::time_point asked = Steady::now();
  auto text = runtime.transcribe_pcm16(samples, 16000, true, kMaxNewTokens);
  *answered = Steady::now();
  if (!text.ok()) {
    std::fprintf(stderr, "error: %s\n", text.error().to_string().c_str());
    return 1;
  }
  // A successful call that carries no text prints an empty one and is not an error.
  std::printf("text: %s (%.0f ms)\n", text->value_or("").c_str(), seconds_since(asked) * 1000.0);
  loaded.print_change();
  return 0;
}

}  // namespace

bool wants_resident(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--resident") return true;
  }
  return false;
}

int run_resident(const std::filesystem::path& dir, int argc, char** argv) {
  std::optional<uint64_t> idle_secs;
  std::string wav;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Both options take a value, so an argument in last place is a usage error, and the ++i below
    // stays in range.
    if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    if (arg == "--resident") {
      const std::string_view text = argv[++i];
      uint64_t secs = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
      // from_chars stops at the first character that is not a digit, so the end must be checked as
      // well: "10s" parses 10 but is refused here. A minus sign or a number too large for 64 bits
      // shows up in ec.
      if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) idle_secs = secs;
      if (!idle_secs) {
        std::fprintf(stderr, "bad --resident: expected whole seconds, got: %s\n", argv[i]);
        return 2;
      }
    } else if (arg == "--transcribe") {
      wav = argv[++i];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (!idle_secs || wav.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  auto samples = read_wav(wav);
  if (!samples.ok()) {
    std::fprintf(stderr, "error: %s\n", samples.error().to_string().c_str());
    return 1;
  }
  auto runtime =
      CohereResidentRuntime::spawn(dir, dir / "model.safetensors", std::chrono::seconds(*idle_secs));
  if (!runtime.ok()) {
    std::fprintf(stderr, "error: %s\n", runtime.error().to_string().c_str());
    return 1;
  }
  LoadedPrinter loaded(*runtime);
  Steady::time_point answered;
  if (int status = transcribe_once(*runtime, *samples, loaded, &answered); status != 0) return status;

  // The idle unload, polled finely enough to show when it came.
  const auto give_up = Steady::now() + std::chrono::seconds(*idle_secs) * 2 + std::chrono::seconds(30);
  while (!loaded.changed() && Steady::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Asks the flag again, because the loop can end through either condition; an unload seen right
  // at the deadline still counts.
  if (!loaded.changed()) {
    std::fprintf(stderr, "error: the model was not unloaded within %.0f s of the transcription\n",
                 seconds_since(answered));
    return 1;
  }
  char note[64];
  std::snprintf(note, sizeof(note), "(%.2f s after the transcription)", seconds_since(answered));
  loaded.print_change(note);

  // The second call finds the model unloaded, and its printer call shows the flag if it has
  // changed back.
  return transcribe_once(*runtime, *samples, loaded, &answered);
}

}  // namespace refined_probe
