// The command descriptor as the helper reads it: length-prefixed frames, each envelope checked,
// until the input ends or a frame is refused (the session stops reading there too).
#include "fuzz_support.h"
#include "libkelvo_pipe/command_reader.h"
#include "libkelvo_pipe/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvo_fuzz::MemFile input(data, size, "commands");
  auto reader = libkelvo_pipe::CommandReader::create(input.release());
  kelvo_fuzz::check(reader.ok(), "create command reader");
  for (;;) {
    auto command = reader->read_command();
    if (!command.ok() || !command->has_value()) break;
    // What the reader accepted, wrapped again the way the application writes it, reads back
    // as the same command.
    auto again = libkelvo_pipe::decode_command_body(libkelvo_pipe::encode_command_body(command->value()));
    kelvo_fuzz::check(again.ok() && *again == command->value(), "a command survives re-encoding");
  }
  return 0;
}
