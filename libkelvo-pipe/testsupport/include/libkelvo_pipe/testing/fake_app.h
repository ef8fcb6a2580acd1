// FakeApp: the application's end of the two host descriptors, for tests and the example
// client. It writes command frames and reads event frames on its own thread from the start,
// so the helper never blocks on a full event pipe unless a test pauses the reading on
// purpose. It can drive a helper in the same process (with_pipes: hand the helper ends to
// CommandReader and PipeEventSink) or a child process (spawn).
//
// Thread safety: sending is for one thread at a time; the event accessors may be called from
// any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/json.h"
#include "kelvo/result.h"

namespace libkelvo_pipe::testing {

struct ReceivedEvent {
  std::string body;   // the frame body exactly as received
  kelvo::Json event;  // its `event` member
};

struct FakeAppOptions {
  // Descriptor numbers the child sees (spawn only); both must be 3 or above and differ.
  int child_command_fd = 3;
  int child_event_fd = 4;
  // Starts with reading paused (see pause_reading).
  bool start_paused = false;
  // Called on the reader thread for every event, in order, before it is stored.
  std::function<void(const ReceivedEvent&)> on_event;
  // Capacity to ask of the event pipe (F_SETPIPE_SZ); 0 keeps the system default.
  int event_pipe_capacity = 0;
};

class FakeApp {
 public:
  // Two pipes for a helper in this process; take_helper_fds hands over the helper's ends.
  static kelvo::Result<std::unique_ptr<FakeApp>> with_pipes(FakeAppOptions options = {});

  // Starts `argv` (argv[0] is looked up on PATH) with the command pipe's read end at
  // options.child_command_fd and the event pipe's write end at options.child_event_fd. The
  // text "{command_fd}" and "{event_fd}" in an argument is replaced by those numbers.
  static kelvo::Result<std::unique_ptr<FakeApp>> spawn(std::vector<std::string> argv,
                                                       FakeAppOptions options = {});

  ~FakeApp();
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  struct HelperFds {
    int command_fd;  // read end of the command pipe
    int event_fd;    // write end of the event pipe
  };
  // with_pipes only: the helper's ends, once; the caller owns them afterwards.
  HelperFds take_helper_fds();

  // Writing commands.
  kelvo::Status send_command(const kelvo::Json& command);  // {"version":1,"type":"command",…}
  kelvo::Status send_body(std::string_view body);          // any body, framed
  kelvo::Status send_raw(std::string_view bytes);          // bytes as they are
  // Faults.
  kelvo::Status send_garbage_frame();     // a well-framed body that is not JSON: "<not a command frame>"
  kelvo::Status send_oversized_length();  // a length of 16 MiB + 1 and no body
  void close_command_end();               // the helper then sees end of input
  void close_event_end();                 // stops reading; the helper's next write fails

  // Reading events. While paused the reader reads nothing more (a frame being read is
  // finished first), so the event pipe fills up.
  void pause_reading();
  void resume_reading();
  // Bytes written by the helper and not yet read (FIONREAD of the event pipe).
  size_t unread_event_bytes() const;
  // Command bytes written and not yet read by the helper (FIONREAD of the command pipe).
  size_t unread_command_bytes() const;

  // Waits until `n` events have arrived or the stream ended or failed; returns all events.
  std::vector<ReceivedEvent> wait_for_events(size_t n, std::chrono::milliseconds timeout =
                                                           std::chrono::seconds(20));
  // Waits until the event stream ended (end of file or a framing error).
  std::vector<ReceivedEvent> wait_for_end(std::chrono::milliseconds timeout =
                                              std::chrono::seconds(20));
  std::vector<ReceivedEvent> events() const;
  bool stream_ended() const;
  // The framing or envelope error that ended the event stream, if any.
  std::optional<std::string> stream_error() const;

  // spawn only: waits for the child and returns its exit status (128 + N for signal N).
  kelvo::Result<int> wait_exit();
  pid_t pid() const;

  struct State;  // opaque: shared with the reader thread

 private:
  explicit FakeApp(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace libkelvo_pipe::testing
