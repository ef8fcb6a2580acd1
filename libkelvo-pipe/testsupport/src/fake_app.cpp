/*
 * Plays the application's side of a helper's two pipes: commands go out framed on one, and a
 * reader thread turns frames from the other into stored events. The helper is either a spawned
 * child or whoever takes the raw descriptors. The reader and the public methods meet in State,
 * where a mutex guards the flags and the event list and a condition variable announces changes. A
 * third pipe interrupts the reader's poll, which a condition variable cannot do.
 */
#include "libkelvo_pipe/testing/fake_app.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "libkelvo_pipe/frame.h"

extern char** environ;

namespace libkelvo_pipe::testing {

using kelvo::Error;
using kelvo::Result;
using kelvo::Status;

struct FakeApp::State {
  FakeAppOptions options;

  // Constant after construction (the application's ends).
  int command_write_fd = -1;
  int event_read_fd = -1;
  int wake_read_fd = -1;   // wakes the reader out of poll when pausing or stopping
  int wake_write_fd = -1;

  // The helper's ends while not handed over (with_pipes), and the child (spawn).
  int helper_command_fd = -1;
  int helper_event_fd = -1;
  pid_t child = -1;
  bool reaped = false;
  int exit_status = 0;

  std::thread reader;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool paused = false;                 // guarded by mu
  bool stop_reading = false;           // guarded by mu
  bool ended = false;                  // guarded by mu
  std::optional<std::string> error;    // guarded by mu
  std::vector<ReceivedEvent> events;   // guarded by mu

  void wake() {
    const char b = 1;
    while (::write(wake_write_fd, &b, 1) < 0 && errno == EINTR) {
    }
  }

  // Keeps the first error, so the later call from stop_reader with no error cannot erase it.
  void finish_stream(std::optional<std::string> err) {
    std::lock_guard<std::mutex> g(mu);
    ended = true;
    if (err && !error) error = std::move(err);
    cv.notify_all();
  }

  void read_loop() {
    for (;;) {
      {
        // A paused reader sleeps here rather than in poll, so unread frames pile up in the pipe.
        // Stopping wins over pausing.
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return !paused || stop_reading; });
        if (stop_reading) return;
      }
      struct pollfd fds[2] = {{event_read_fd, POLLIN, 0}, {wake_read_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        finish_stream(Error::os(errno, "poll event pipe").to_string());
        return;
      }
      // The wake pipe is checked before the event pipe, so a pause or stop takes effect before
      // another frame is started. Wake bytes beyond the 64 read here only cause one more turn of
      // the loop.
      if (fds[1].revents != 0) {
        char buf[64];
        (void)::read(wake_read_fd, buf, sizeof buf);
        continue;
      }
      if (fds[0].revents == 0) continue;
      Result<std::optional<std::string>> frame = read_frame_blocking(event_read_fd);
      if (!frame.ok()) {
        finish_stream(frame.error().to_string());
        return;
      }
      // A successful read without a frame is the normal end of the stream, recorded without an
      // error.
      if (!*frame) {
        finish_stream(std::nullopt);
        return;
      }
      Result<kelvo::Json> event = decode_event_body(**frame);
      if (!event.ok()) {
        finish_stream(event.error().to_string());
        return;
      }
      ReceivedEvent received{std::move(**frame), std::move(event).value()};
      // Runs on the reader thread without the mutex, so the callback may call events(), which does
      // not hold this event yet. It must not call close_event_end, which would join the thread it
      // runs on.
      if (options.on_event) options.on_event(received);
      std::lock_guard<std::mutex> g(mu);
      events.push_back(std::move(received));
      cv.notify_all();
    }
  }

  void stop_reader() {
    {
      std::lock_guard<std::mutex> g(mu);
      stop_reading = true;
    }
    // The reader may be asleep in either of two places: the notify reaches a paused one, the wake
    // byte one in poll. A repeated call finds nothing to join.
    cv.notify_all();
    wake();
    if (reader.joinable()) reader.join();
    finish_stream(std::nullopt);  // no more events will be read
  }

  ~State() {
    // The command end closes first so that a child reading commands sees end of file and can exit
    // before waitpid blocks on it. The reader is stopped only afterwards, so unless paused it
    // keeps draining events a child might be blocked writing.
    for (int* fd : {&command_write_fd, &helper_command_fd, &helper_event_fd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    if (child > 0 && !reaped) {
      int status;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }
    stop_reader();
    for (int fd : {event_read_fd, wake_read_fd, wake_write_fd})
      if (fd >= 0) ::close(fd);
  }
};

namespace {

Status make_pipe(int fds[2], const char* what) {
  // Without close-on-exec a spawned child would inherit the command pipe's write end, and closing
  // ours would no longer give it end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::os(errno, what);
  return kelvo::ok_status();
}

// Both pipes and the wake pipe; fills the application's ends of `state`.
Status open_pipes(FakeApp::State& state, int& helper_command_fd, int& helper_event_fd) {
  int cmd[2], evt[2], wake[2];
  KELVO_TRY(make_pipe(cmd, "create command pipe"));
  KELVO_TRY(make_pipe(evt, "create event pipe"));
  KELVO_TRY(make_pipe(wake, "create wake pipe"));
  // All ends are handed over before the capacity is set, so if that fails the caller and ~State
  // still know which descriptors to close.
  state.command_write_fd = cmd[1];
  state.event_read_fd = evt[0];
  state.wake_read_fd = wake[0];
  state.wake_write_fd = wake[1];
  helper_command_fd = cmd[0];
  helper_event_fd = evt[1];
  if (state.options.event_pipe_capacity > 0 &&
      ::fcntl(evt[0], F_SETPIPE_SZ, state.options.event_pipe_capacity) < 0)
    return Error::os(errno, "set event pipe capacity");
  return kelvo::ok_status();
}

// Replaces each occurrence: with value 7, "--in={command_fd}" becomes "--in=7". The loop ends
// because decimal digits cannot form the braced keys passed in.
std::string substitute(std::string arg, std::string_view key, int value) {
  size_t pos;
  while ((pos = arg.find(key)) != std::string::npos) arg.replace(pos, key.size(), std::to_string(value));
  return arg;
}

}  // namespace

FakeApp::FakeApp(std::shared_ptr<State> state) : state_(std::move(state)) {
  // Set before the thread starts, so with start_paused no event is read until resume_reading.
  state_->paused = state_->options.start_paused;
  // The thread gets a plain pointer, since a shared one would keep State alive and ~State, which
  // joins the thread, would not run.
  State* s = state_.get();
  state_->reader = std::thread([s] { s->read_loop(); });
}

FakeApp::~FakeApp() = default;

Result<std::unique_ptr<FakeApp>> FakeApp::with_pipes(FakeAppOptions options) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  KELVO_TRY(open_pipes(*state, state->helper_command_fd, state->helper_event_fd));
  return std::unique_ptr<FakeApp>(new FakeApp(std::move(state)));
}

Result<std::unique_ptr<FakeApp>> FakeApp::spawn(std::vector<std::string> argv, FakeAppOptions options) {
  if (argv.empty()) return Error::msg("no helper command given");
  // Both targets are copied out because options is moved from below.
  const int cmd_target = options.child_command_fd;
  const int evt_target = options.child_event_fd;
  if (cmd_target < 3 || evt_target < 3 || cmd_target == evt_target)
    return Error::msg("helper descriptors must be distinct and 3 or above, got " +
                      std::to_string(cmd_target) + " and " + std::to_string(evt_target));
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  int helper_cmd = -1, helper_evt = -1;
  Status opened = open_pipes(*state, helper_cmd, helper_evt);
  // The child's ends move above both targets so that the first dup2 cannot clobber the
  // second source, and dup2 always clears close-on-exec.
  const int above = std::max(cmd_target, evt_target) + 1;
  // With targets 3 and 4, above is 5, so both sources get numbers from 5 up.
  int src_cmd = opened.ok() ? ::fcntl(helper_cmd, F_DUPFD_CLOEXEC, above) : -1;
  int src_evt = opened.ok() ? ::fcntl(helper_evt, F_DUPFD_CLOEXEC, above) : -1;
  // An event write end left open in this process would keep the reader from seeing the end of the
  // stream after the child exits; the duplicates are closed after the spawn for the same reason.
  if (helper_cmd >= 0) ::close(helper_cmd);
  if (helper_evt >= 0) ::close(helper_evt);
  if (!opened.ok()) return std::move(opened).error();
  if (src_cmd < 0 || src_evt < 0) {
    int err = errno;
    if (src_cmd >= 0) ::close(src_cmd);
    if (src_evt >= 0) ::close(src_evt);
    return Error::os(err, "move helper descriptors");
  }

  std::vector<std::string> args;
  for (auto& a : argv)
    args.push_back(substitute(substitute(a, "{command_fd}", cmd_target), "{event_fd}", evt_target));
  // These pointers lead into the strings of args, which must stay unchanged until the spawn
  // returns.
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, src_cmd, cmd_target);
  posix_spawn_file_actions_adddup2(&actions, src_evt, evt_target);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(src_cmd);
  ::close(src_evt);
  // posix_spawnp returns its error number instead of setting errno. child is still -1 here, so
  // ~State waits for nobody.
  if (rc != 0) return Error::os(rc, "start helper " + args[0]);
  state->child = pid;
  return std::unique_ptr<FakeApp>(new FakeApp(std::move(state)));
}

// The caller now owns both descriptors and must close them; the stream ends only when the event
// write end is closed. A second call, or one after spawn, gives -1 for both.
FakeApp::HelperFds FakeApp::take_helper_fds() {
  HelperFds fds{state_->helper_command_fd, state_->helper_event_fd};
  state_->helper_command_fd = -1;
  state_->helper_event_fd = -1;
  return fds;
}

Status FakeApp::send_command(const kelvo::Json& command) { return send_body(encode_command_body(command)); }

Status FakeApp::send_body(std::string_view body) {
  KELVO_ASSIGN_OR_RETURN(std::string frame, encode_frame(body));
  return send_raw(frame);
}

Status FakeApp::send_raw(std::string_view bytes) {
  if (state_->command_write_fd < 0) return Error::msg("command end already closed");
  return write_all_blocking(state_->command_write_fd, bytes).context("write command pipe");
}

Status FakeApp::send_garbage_frame() { return send_body("<not a command frame>"); }

// Sends only a length one above kMaxFrameBody, with no body behind it.
Status FakeApp::send_oversized_length() {
  char len[kFrameLengthBytes];
  store_frame_length(len, static_cast<uint32_t>(kMaxFrameBody + 1));
  return send_raw(std::string_view(len, sizeof len));
}

void FakeApp::close_command_end() {
  if (state_->command_write_fd >= 0) ::close(state_->command_write_fd);
  state_->command_write_fd = -1;
}

void FakeApp::close_event_end() {
  // The reader must be joined before the close, or it could poll a descriptor number already
  // reused elsewhere. Afterwards stream_ended() is true even if the helper still runs.
  state_->stop_reader();
  if (state_->event_read_fd >= 0) ::close(state_->event_read_fd);
  state_->event_read_fd = -1;
}

// The flag is set before the wake byte, so the woken reader finds it. A frame already being read
// is still delivered after this returns.
void FakeApp::pause_reading() {
  {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->paused = true;
  }
  state_->wake();
}

void FakeApp::resume_reading() {
  {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->paused = false;
  }
  // No wake byte is needed, as a paused reader waits on the condition variable.
  state_->cv.notify_all();
}

size_t FakeApp::unread_event_bytes() const {
  int n = 0;
  if (state_->event_read_fd < 0 || ::ioctl(state_->event_read_fd, FIONREAD, &n) < 0) return 0;
  return static_cast<size_t>(n);
}

size_t FakeApp::unread_command_bytes() const {
  int n = 0;
  // On Linux, FIONREAD on the write end also reports the bytes still in the pipe, here those the
  // helper has not read.
  if (state_->command_write_fd < 0 || ::ioctl(state_->command_write_fd, FIONREAD, &n) < 0) return 0;
  return static_cast<size_t>(n);
}

// Returns a copy of all events so far, which may be more than n, or fewer after a timeout or the
// stream's end, so callers check the size.
std::vector<ReceivedEvent> FakeApp::wait_for_events(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(state_->mu);
  state_->cv.wait_for(lk, timeout, [&] { return state_->events.size() >= n || state_->ended; });
  return state_->events;
}

std::vector<ReceivedEvent> FakeApp::wait_for_end(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(state_->mu);
  state_->cv.wait_for(lk, timeout, [&] { return state_->ended; });
  return state_->events;
}

std::vector<ReceivedEvent> FakeApp::events() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->events;
}

bool FakeApp::stream_ended() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->ended;
}

std::optional<std::string> FakeApp::stream_error() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->error;
}

Result<int> FakeApp::wait_exit() {
  if (state_->child <= 0) return Error::msg("no helper process to wait for");
  // A child can be reaped only once, so the result is kept for later calls and ~State skips its
  // own wait.
  if (!state_->reaped) {
    int status = 0;
    for (;;) {
      if (::waitpid(state_->child, &status, 0) >= 0) break;
      if (errno != EINTR) return Error::os(errno, "wait for helper");
    }
    state_->reaped = true;
    // Death by a signal is reported as 128 plus its number, as shells do: SIGKILL, 9, gives 137.
    state_->exit_status = WIFEXITED(status) ? WEXITSTATUS(status)
                          : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                                : status;
  }
  return state_->exit_status;
}

pid_t FakeApp::pid() const { return state_->child; }

}  // namespace libkelvo_pipe::testing
