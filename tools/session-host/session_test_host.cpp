// session-test-host: `orvik-helper` with the fake draft backend in place of the real one, for
// exercising the session protocol end to end without a speech model.
//
//   session-test-host transcription session --command-fd N --event-fd M [...]
//   session-test-host coded-wav OUT SECONDS    writes a 16 kHz WAV of coded words for the fake
//
// KELVO_TEST_FAKE_DECODE_MS makes every decode call of the fake take that long.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "fake_state.h"
#include "orvik_helper/dispatch.h"
#include "orvik_helper/session_command.h"

namespace {

int write_coded_wav(const std::string& path, double seconds) {
  namespace t = libkelvo_core::session::testing;
  const size_t tokens = static_cast<size_t>(seconds * 16000 / t::kTokenSamples);
  std::vector<int16_t> codes;
  for (size_t i = 0; i < tokens / 3; ++i) codes.push_back(static_cast<int16_t>(100 + i % 900));
  std::vector<int16_t> audio = t::make_coded_audio(codes);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t data_bytes = static_cast<uint32_t>(audio.size() * 2);
  out.write("RIFF", 4);
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  out.write(reinterpret_cast<const char*>(audio.data()), data_bytes);
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "coded-wav") return write_coded_wav(argv[2], std::atof(argv[3]));

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  auto control = std::make_shared<libkelvo_core::session::testing::FakeDraftControl>();
  if (const char* ms = std::getenv("KELVO_TEST_FAKE_DECODE_MS")) {
    control->set_decode_delay(std::chrono::milliseconds(std::atol(ms)));
  }
  orvik_helper::SessionHostOptions options;
  options.build_state = session_host::fake_state_factory(control);
  orvik_helper::CommandHandlers handlers = orvik_helper::build_command_handlers();
  handlers.session = [&options](const orvik_helper::Args& args, const libkelvo_core::Environment& env) {
    return orvik_helper::session(args, env, options);
  };
  orvik_helper::Args args(argv + 1, argv + argc);
  auto outcome = orvik_helper::dispatch(args, handlers, libkelvo_core::Environment::process(),
                                        *kelvo::Clock::real(), std::cout);
  std::cout.flush();
  std::cerr << outcome.error_report;
  std::cerr.flush();
  _exit(outcome.exit_status);
}
