// session-client: the example application. It starts a helper command with the command pipe
// and the event pipe on descriptors it chooses, reads events on its own thread from the
// start, sends commands from a JSON-lines script or streams a WAV file, and prints every
// event it receives as one JSON line on standard output. At the end it prints a summary and the
// final transcript on standard error. Its exit status is the helper's when the helper failed,
// else 2 when the client itself failed (arguments, a recording it cannot stream, a final commit
// never answered), else 0.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelvo/base64.h"
#include "kelvo/json.h"
#include "libkelvo_pipe/testing/fake_app.h"
#include "wav.h"

namespace {

using kelvo::Error;
using kelvo::Json;
using kelvo::Result;
using kelvo::Status;
using libkelvo_pipe::testing::FakeApp;

constexpr char kUsage[] =
    "usage: session-client [options] -- HELPER [ARGS...]\n"
    "  --script FILE            send the commands of FILE, one JSON value per line\n"
    "                           (blank lines and lines starting with # are skipped;\n"
    "                           example.jsonl beside this tool's source shows every command)\n"
    "  --wav FILE               stream a 16 kHz mono 16-bit PCM WAV file as appends and commits\n"
    "                           (checked before the helper starts)\n"
    "  --append-ms N            audio per append (default 100)\n"
    "  --commit-every N         appends per commit (default 5; 0: only the final commit)\n"
    "  --realtime               send appends at the pace of the audio\n"
    "  --final                  end with a final commit (unless the script already ends with one)\n"
    "                           and wait for the answer of every final commit sent before closing\n"
    "                           the command pipe; the summary then also gives final_to_done_ms,\n"
    "                           the time from sending the last final commit to receiving the last\n"
    "                           transcription.done. Without it the command pipe closes after the\n"
    "                           last command, and a final commit left unanswered (the helper drops\n"
    "                           jobs still queued) is reported and fails the run\n"
    "  --command-fd N           command descriptor in the helper (default 3)\n"
    "  --event-fd N             event descriptor in the helper (default 4)\n"
    "  --no-fd-args             do not append --command-fd N --event-fd M to the helper's arguments\n"
    "  --garbage-frame          after the commands, send a frame whose body is not JSON\n"
    "  --oversized-length       after the commands, send a frame length of 16 MiB + 1\n"
    "  --close-events-early     close the event pipe before sending anything (the helper's writes fail)\n"
    "  --close-commands-after N close the command pipe after N commands instead of sending the rest\n"
    "  --stall-events AT:FOR    stop reading events AT ms after the start for FOR ms (an application\n"
    "                           whose event thread stalls), then read on\n"
    "  --answer-after-ms N      with --wav, the closing line also gives answer_p50_ms and answer_p90_ms,\n"
    "                           commit to its response.done, over the commits after N ms of audio\n";

struct Options {
  std::string script;
  std::string wav;
  int append_ms = 100;
  int commit_every = 5;
  bool realtime = false;
  bool final_commit = false;
  int command_fd = 3;
  int event_fd = 4;
  bool fd_args = true;
  bool garbage_frame = false;
  bool oversized_length = false;
  bool close_events_early = false;
  long close_commands_after = -1;
  long stall_at_ms = -1;
  long stall_for_ms = 0;
  long answer_after_ms = -1;
  std::vector<std::string> helper;
};

Result<long> number(const std::string& flag, const char* text, long min, long max) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v < min || v > max)
    return Error::msg("bad " + flag + " '" + text + "': expected " + std::to_string(min) + ".." + std::to_string(max));
  return v;
}

Result<Options> parse_args(int argc, char** argv) {
  Options o;
  int i = 1;
  auto value = [&](const std::string& flag) -> Result<const char*> {
    if (i + 1 >= argc) return Error::msg(flag + " needs a value");
    return argv[++i];
  };
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      for (++i; i < argc; ++i) o.helper.push_back(argv[i]);
      break;
    }
    if (a == "--script") {
      KELVO_ASSIGN_OR_RETURN(o.script, value(a));
    } else if (a == "--wav") {
      KELVO_ASSIGN_OR_RETURN(o.wav, value(a));
    } else if (a == "--append-ms") {
      KELVO_ASSIGN_OR_RETURN(const char* v, value(a));
      KELVO_ASSIGN_OR_RETURN(o.append_ms, number(a, v, 10, 10000));
    } else if (a == "--commit-every") {
      KELVO_ASSIGN_OR_RETURN(const char* v, value(a));
      KELVO_ASSIGN_OR_RETURN(o.commit_every, number(a, v, 0, 1000000));
    } else if (a == "--realtime") {
      o.realtime = true;
    } else if (a == "--final") {
      o.final_commit = true;
    } else if (a == "--command-fd") {
      KELVO_ASSIGN_OR_RETURN(const char* v, value(a));
      KELVO_ASSIGN_OR_RETURN(o.command_fd, number(a, v, 3, 1000));
    } else if (a == "--event-fd") {
      KELVO_ASSIGN_OR_RETURN(const char* v, value(a));
      KELVO_ASSIGN_OR_RETURN(o.event_fd, number(a, v, 3, 1000));
    } else if (a == "--no-fd-args") {
      o.fd_args = false;
    } else if (a == "--garbage-frame") {
      o.garbage_frame = true;
    } else if (a == "--oversized-length") {
      o.oversized_length = true;
    } else if (a == "--close-events-early") {
      o.close_events_early = true;
    } else if (a == "--answer-after-ms") {
      KELVO_ASSIGN_OR_RETURN(const char* v, value(a));
      KELVO_ASSIGN_OR_RETURN(o.answer_after_ms, number(a, v, 0, 86400000));
    } else if (a == "--close-commands-after") {
      KELVO_ASSIGN_OR_RETURN(const char* v, value(a));
      KELVO_ASSIGN_OR_RETURN(o.close_commands_after, number(a, v, 0, 1L << 40));
    } else if (a == "--stall-events") {
      KELVO_ASSIGN_OR_RETURN(const char* v, value(a));
      const std::string text = v;
      const size_t colon = text.find(':');
      if (colon == std::string::npos) return Error::msg("bad --stall-events '" + text + "': expected AT:FOR");
      KELVO_ASSIGN_OR_RETURN(o.stall_at_ms, number(a, text.substr(0, colon).c_str(), 0, 86400000));
      KELVO_ASSIGN_OR_RETURN(o.stall_for_ms, number(a, text.substr(colon + 1).c_str(), 0, 86400000));
    } else {
      return Error::msg("unknown option " + a);
    }
  }
  if (o.helper.empty()) return Error::msg("no helper command after --");
  if (!o.script.empty() && !o.wav.empty()) return Error::msg("--script and --wav exclude each other");
  if (o.command_fd == o.event_fd) return Error::msg("--command-fd and --event-fd must differ");
  return o;
}

Result<std::vector<Json>> script_commands(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error::os(errno, "cannot open " + path);
  std::vector<Json> commands;
  std::string line;
  for (size_t n = 1; std::getline(in, line); ++n) {
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') continue;
    auto parsed = kelvo::read_json_strict(line);
    if (!parsed.ok()) return std::move(parsed).error().context(path + " line " + std::to_string(n));
    commands.push_back(std::move(parsed).value());
  }
  return commands;
}

// The member `key` when it is a string; script lines and events are outside input, so a member
// of another type is simply not a match (nlohmann's value() would throw).
std::string string_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool true_member(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool is_commit(const Json& command) { return string_member(command, "type") == "input_audio_buffer.commit"; }

bool is_final_commit(const Json& command) { return is_commit(command) && true_member(command, "final"); }

bool is_append(const Json& command) { return string_member(command, "type") == "input_audio_buffer.append"; }

// The `response` object of a response.done, or null.
const Json* response_of(const Json& event) {
  if (string_member(event, "type") != "response.done") return nullptr;
  auto response = event.find("response");
  return response != event.end() && response->is_object() ? &*response : nullptr;
}

std::string drop_reason(const Json& response) {
  auto debug = response.find("session_debug");
  return debug != response.end() ? string_member(*debug, "dropReason") : std::string();
}

// The answer to a final commit: a response.done whose `final` is true, or the refusal of a second
// final of the same recording.
bool is_final_answer(const Json& event) {
  const Json* response = response_of(event);
  return response && (true_member(*response, "final") || drop_reason(*response) == "duplicate_final_ignored");
}

bool has_text(const Json& event, const char* key) {
  const std::string text = string_member(event, key);
  return text.find_first_not_of(" \t\r\n") != std::string::npos;
}

// A draft event that shows words: a delta with text, or a snapshot.
bool shows_text(const Json& event) {
  const std::string type = string_member(event, "type");
  return (type == "transcription.delta" && has_text(event, "delta")) ||
         (type == "transcription.snapshot" && has_text(event, "revised_transcript"));
}

using Clock = std::chrono::steady_clock;

int64_t ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Sends commands until --close-commands-after is reached, if given.
class CommandSender {
 public:
  CommandSender(FakeApp& app, long limit) : app_(app), limit_(limit) {}
  long commits() const { return commits_; }
  long final_commits() const { return final_commits_; }
  bool last_was_final() const { return last_was_final_; }
  // When the last final commit and the first append were sent (if they were).
  std::optional<Clock::time_point> last_final_at() const { return last_final_at_; }
  std::optional<Clock::time_point> first_append_at() const { return first_append_at_; }
  // False once the limit is reached: the caller stops sending.
  Result<bool> send(const Json& command) {
    if (limit_ >= 0 && sent_ >= limit_) return false;
    const Clock::time_point at = Clock::now();
    KELVO_TRY(app_.send_command(command));
    ++sent_;
    if (is_commit(command)) ++commits_;
    last_was_final_ = is_final_commit(command);
    if (last_was_final_) {
      ++final_commits_;
      last_final_at_ = at;
    }
    if (is_append(command) && !first_append_at_) first_append_at_ = at;
    return true;
  }
  bool stopped_early() const { return limit_ >= 0 && sent_ >= limit_; }

 private:
  FakeApp& app_;
  long limit_;
  long sent_ = 0;
  long commits_ = 0;
  long final_commits_ = 0;
  bool last_was_final_ = false;
  std::optional<Clock::time_point> last_final_at_;
  std::optional<Clock::time_point> first_append_at_;
};

// Sends every command; stops at the first failed write (the helper may have gone).
Status send_script(CommandSender& sender, const std::vector<Json>& commands) {
  for (const Json& c : commands) {
    KELVO_ASSIGN_OR_RETURN(bool more, sender.send(c));
    if (!more) break;
  }
  return kelvo::ok_status();
}

// When each commit was sent and how much audio preceded it, in commit order.
struct CommitMark {
  Clock::time_point sent;
  long audio_ms = 0;
};

// Streams `pcm` (16 kHz mono 16-bit samples) as appends, with a commit every --commit-every;
// each commit's moment goes to `marks`.
Status send_wav(CommandSender& sender, const Options& o, std::string_view pcm, std::vector<CommitMark>& marks) {
  const size_t bytes_per_append = static_cast<size_t>(o.append_ms) * 16 * 2;  // 16 samples/ms
  auto next_send = Clock::now();
  size_t appends = 0;
  for (size_t at = 0; at < pcm.size(); at += bytes_per_append) {
    std::string_view piece = pcm.substr(at, bytes_per_append);
    KELVO_ASSIGN_OR_RETURN(bool more, sender.send(Json{{"type", "input_audio_buffer.append"},
                                                       {"audio", kelvo::base64_encode(piece)}}));
    if (!more) return kelvo::ok_status();
    ++appends;
    if (o.commit_every > 0 && appends % static_cast<size_t>(o.commit_every) == 0) {
      marks.push_back({Clock::now(), static_cast<long>(appends) * o.append_ms});
      KELVO_ASSIGN_OR_RETURN(more, sender.send(Json{{"type", "input_audio_buffer.commit"}}));
      if (!more) return kelvo::ok_status();
    }
    if (o.realtime) {
      next_send += std::chrono::milliseconds(o.append_ms);
      std::this_thread::sleep_until(next_send);
    }
  }
  return kelvo::ok_status();
}

long final_answers(const std::vector<libkelvo_pipe::testing::ReceivedEvent>& events) {
  long answers = 0;
  for (const auto& e : events) answers += is_final_answer(e.event) ? 1 : 0;
  return answers;
}

// A helper drops jobs still queued when the command stream ends, so the client waits for the
// answers of every final commit it sent, one per recording (or the end of the event stream),
// before it closes its end.
void wait_for_final_answers(FakeApp& app, long final_commits) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::minutes(5);
  bool told = false;
  while (Clock::now() < deadline && !app.stream_ended()) {
    const long answers = final_answers(app.events());
    if (answers >= final_commits) return;
    if (!told && Clock::now() - start > std::chrono::seconds(10)) {
      std::fprintf(stderr, "session-client: waiting for the answer to %ld final commit(s), at most 5 minutes\n",
                   final_commits - answers);
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// What the events of the run add up to, for the summary.
struct RunTally {
  long responses = 0;
  long coalesced = 0;                    // answers of commits the helper folded into a later one
  long text_events = 0;                  // deltas with text and snapshots
  std::vector<std::string> transcripts;  // of every transcription.done, in order
};

RunTally tally(const std::vector<libkelvo_pipe::testing::ReceivedEvent>& events) {
  RunTally t;
  for (const auto& e : events) {
    if (const Json* response = response_of(e.event)) {
      ++t.responses;
      if (drop_reason(*response) == "coalesced") ++t.coalesced;
    }
    if (shows_text(e.event)) ++t.text_events;
    if (string_member(e.event, "type") == "transcription.done")
      t.transcripts.push_back(string_member(e.event, "transcript"));
  }
  return t;
}

int run(int argc, char** argv) {
  Result<Options> parsed = parse_args(argc, argv);
  if (!parsed.ok()) {
    std::fprintf(stderr, "session-client: %s\n%s", parsed.error().to_string().c_str(), kUsage);
    return 2;
  }
  Options o = std::move(parsed).value();
  // The input is read whole before the helper starts: a recording it cannot stream costs no model load.
  std::vector<Json> commands;
  std::string pcm;
  if (!o.script.empty()) {
    auto loaded = script_commands(o.script);
    if (!loaded.ok()) {
      std::fprintf(stderr, "session-client: %s\n", loaded.error().to_string().c_str());
      return 2;
    }
    commands = std::move(loaded).value();
  } else if (!o.wav.empty()) {
    auto read = session_client::read_pcm16_mono_16k(o.wav);
    if (!read.ok()) {
      std::fprintf(stderr, "session-client: %s\n", read.error().to_string().c_str());
      return 2;
    }
    pcm = std::move(read).value();
  }

  std::vector<std::string> argv_helper = o.helper;
  if (o.fd_args) {
    for (const char* a : {"--command-fd", "{command_fd}", "--event-fd", "{event_fd}"}) argv_helper.push_back(a);
  }
  libkelvo_pipe::testing::FakeAppOptions app_options;
  app_options.child_command_fd = o.command_fd;
  app_options.child_event_fd = o.event_fd;
  // When the last transcription.done and the first words arrived (written by the event thread,
  // read after the end).
  auto done_at = std::make_shared<std::atomic<int64_t>>(0);
  // When each response.done arrived (event thread; read after the end).
  auto answered = std::make_shared<std::vector<Clock::time_point>>();
  auto first_text_at = std::make_shared<std::atomic<int64_t>>(0);
  app_options.on_event = [done_at, first_text_at, answered](const libkelvo_pipe::testing::ReceivedEvent& e) {
    const int64_t now = Clock::now().time_since_epoch().count();
    if (string_member(e.event, "type") == "response.done") answered->push_back(Clock::now());
    if (string_member(e.event, "type") == "transcription.done") done_at->store(now);
    if (shows_text(e.event) && first_text_at->load() == 0) first_text_at->store(now);
    std::string line = kelvo::write_json_compact(e.event);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  auto spawned = FakeApp::spawn(argv_helper, std::move(app_options));
  if (!spawned.ok()) {
    std::fprintf(stderr, "session-client: %s\n", spawned.error().to_string().c_str());
    return 2;
  }
  FakeApp& app = **spawned;

  if (o.close_events_early) app.close_event_end();
  // The stalled event thread: reading stops for a while, the helper's events wait in the pipe.
  std::thread stall;
  if (o.stall_at_ms >= 0) {
    stall = std::thread([&app, at = o.stall_at_ms, span = o.stall_for_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(at));
      app.pause_reading();
      std::fprintf(stderr, "session-client: event reading stalled for %ld ms\n", span);
      std::this_thread::sleep_for(std::chrono::milliseconds(span));
      app.resume_reading();
    });
  }

  CommandSender sender(app, o.close_commands_after);
  std::vector<CommitMark> marks;
  Status sent = !o.wav.empty() ? send_wav(sender, o, pcm, marks) : send_script(sender, commands);
  // A script that already ends with a final commit gets no second one: the helper would refuse it
  // as a duplicate of the same recording.
  if (sent.ok() && o.final_commit && !sender.last_was_final() && !sender.stopped_early()) {
    auto more = sender.send(Json{{"type", "input_audio_buffer.commit"}, {"final", true}});
    if (!more.ok()) sent = std::move(more).error();
  }
  if (sent.ok() && !sender.stopped_early() && o.garbage_frame) sent = app.send_garbage_frame();
  if (sent.ok() && !sender.stopped_early() && o.oversized_length) sent = app.send_oversized_length();
  if (!sent.ok()) std::fprintf(stderr, "session-client: sending stopped: %s\n", sent.error().to_string().c_str());
  if (stall.joinable()) stall.join();
  if (o.final_commit && sender.final_commits() > 0) wait_for_final_answers(app, sender.final_commits());
  app.close_command_end();

  Result<int> status = app.wait_exit();
  app.wait_for_end(std::chrono::hours(24));
  if (auto err = app.stream_error()) std::fprintf(stderr, "session-client: event stream error: %s\n", err->c_str());
  const std::vector<libkelvo_pipe::testing::ReceivedEvent> events = app.events();
  const RunTally t = tally(events);
  const long unanswered = std::max(0L, sender.final_commits() - final_answers(events));

  // The summary: one line of counts and times, then the transcript, the last line a person reads.
  std::string summary =
      "commits=" + std::to_string(sender.commits()) + " responses=" + std::to_string(t.responses) +
      " coalesced=" + std::to_string(t.coalesced) + " text_events=" + std::to_string(t.text_events);
  if (const int64_t first = first_text_at->load(); first != 0 && sender.first_append_at()) {
    summary +=
        " first_text_after_ms=" +
        std::to_string(ms_between(*sender.first_append_at(), Clock::time_point(Clock::duration(first))));
  }
  if (const int64_t done = done_at->load(); sender.last_final_at() && done != 0) {
    summary += " final_to_done_ms=" +
               std::to_string(ms_between(*sender.last_final_at(), Clock::time_point(Clock::duration(done))));
  }
  if (o.answer_after_ms >= 0) {
    // Answers come in commit order, one per commit.
    std::vector<long> ms;
    for (size_t i = 0; i < marks.size() && i < answered->size(); ++i) {
      if (marks[i].audio_ms < o.answer_after_ms) continue;
      ms.push_back(ms_between(marks[i].sent, (*answered)[i]));
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
      return ms.empty() ? 0L : ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
    };
    summary += " answer_p50_ms=" + std::to_string(at(0.5)) + " answer_p90_ms=" + std::to_string(at(0.9)) +
               " answers=" + std::to_string(ms.size());
  }
  if (!status.ok()) {
    std::fprintf(stderr, "session-client: %s\n", status.error().to_string().c_str());
  } else {
    std::fprintf(stderr, "session-client: helper exited with status %d\n", *status);
  }
  if (unanswered > 0) {
    std::fprintf(stderr, "session-client: warning: %ld of %ld final commits got no answer%s\n", unanswered,
                 sender.final_commits(),
                 o.final_commit ? " (the event stream ended or the 5-minute wait ran out)"
                                : ": the helper drops jobs still queued when the command pipe closes; "
                                  "pass --final to wait for the answers");
  }
  std::fprintf(stderr, "%s\n", summary.c_str());
  if (t.transcripts.empty()) {
    std::fprintf(stderr, "final transcript: none (no transcription.done arrived)\n");
  }
  for (size_t i = 0; i < t.transcripts.size(); ++i) {
    const std::string label = t.transcripts.size() > 1 ? " " + std::to_string(i + 1) : "";
    const std::string& text = t.transcripts[i];
    std::fprintf(stderr, "final transcript%s: %s\n", label.c_str(), text.empty() ? "(empty)" : text.c_str());
  }
  if (!status.ok()) return 2;
  if (*status != 0) return *status;
  return unanswered > 0 ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A helper that goes away must not end the client through SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  return run(argc, argv);
}
