/*
 * Runs audio recording. start_recording queues start requests, and a single recording thread
 * (work) serves them in order through run_start. run_start stops the current captures, starts a
 * segmenter thread, then starts a capture thread for the microphone and one for system audio; both
 * feed float chunks into one channel. Each start gets an increasing id. stop_all_captures and the
 * destructor copy last_start_ into stopped_through_ and interrupt a start that is waiting on a
 * capture's ready report. A capture thread reports ready once its stream plays, then waits for
 * Stop or for the loss of its stop sender.
 */
#include "audio/audio.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "core/log.hpp"
#include "shell/app.hpp"

namespace quorvane::audio {

using platform::AudioDevice;
using platform::AudioInput;
using platform::SampleBuffer;
using platform::SampleFormat;

void CaptureHandle::stop() {
  // Sending Stop and then dropping the sender ends the capture's wait either way. std::exchange
  // empties both members, so a second stop does nothing.
  if (std::optional<Sender<Stop>> tx = std::exchange(stop_tx_, std::nullopt)) {
    tx->send(Stop{});
    tx->reset();
  }
  if (std::optional<std::thread> thread = std::exchange(thread_, std::nullopt)) {
    if (thread->joinable()) thread->join();
  }
}

AudioState::AudioState(std::shared_ptr<AudioInput> input, AudioOptions options)
    : input_(std::move(input)), options_(std::move(options)) {}

AudioState::~AudioState() {
  // closing_ is set first, so a start still running sends no recording-changed event. Copying
  // last_start_ makes every queued start refuse, and waiting_ interrupts the start that is
  // waiting.
  closing_->store(true);
  {
    std::lock_guard lock(mutex_);
    stopped_through_ = last_start_;
    if (waiting_) (*waiting_)();
  }
  // The recording thread answers what is still queued, each as stopped, and ends.
  if (worker_.joinable()) worker_.join();
  std::lock_guard lock(mutex_);
  stop_captures(captures_);
}

bool AudioState::recording() {
  std::lock_guard lock(mutex_);
  return !captures_.empty();
}

// An ASCII case-insensitive substring match against LOOPBACK_NAME_MARKERS.
bool is_loopback_device(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view marker : LOOPBACK_NAME_MARKERS) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

void stop_captures(std::vector<CaptureHandle>& handles) {
  for (CaptureHandle& handle : handles) handle.stop();
  handles.clear();
}

bool wait_for_stop(Receiver<Stop>& stop_rx) {
  // True when Stop arrives or the stop sender is gone; it waits at most 200 ms.
  return stop_rx.recv_for(std::chrono::milliseconds(200)) != Receiver<Stop>::Wait::timed_out;
}

bool stop_asked(Receiver<Stop>& stop_rx) {
  // The same test, without waiting.
  return stop_rx.recv_for(std::chrono::milliseconds(0)) != Receiver<Stop>::Wait::timed_out;
}

std::optional<std::vector<float>> to_float_samples(const SampleBuffer& buffer) {
  std::vector<float> out(buffer.count);
  const auto* bytes = static_cast<const unsigned char*>(buffer.data);
  switch (buffer.format) {
    // memcpy copies the samples whatever the buffer's alignment.
    case SampleFormat::F32:
      if (buffer.count > 0) std::memcpy(out.data(), bytes, buffer.count * sizeof(float));
      return out;
    case SampleFormat::I16:
      for (size_t k = 0; k < buffer.count; ++k) {
        int16_t x;
        std::memcpy(&x, bytes + 2 * k, 2);
        out[k] = static_cast<float>(x) / 32768.0f;
      }
      return out;
    case SampleFormat::U16:
      for (size_t k = 0; k < buffer.count; ++k) {
        uint16_t x;
        std::memcpy(&x, bytes + 2 * k, 2);
        // Unsigned samples are centred first: 0 becomes -1.0 and 32768 becomes 0.
        out[k] = (static_cast<float>(x) - 32768.0f) / 32768.0f;
      }
      return out;
    case SampleFormat::I8:
    case SampleFormat::I32:
    case SampleFormat::I64:
    case SampleFormat::U8:
    case SampleFormat::U32:
    case SampleFormat::U64:
    case SampleFormat::F64:
      // supported() keeps streams of these formats from being built, so only the three formats
      // above arrive here.
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

constexpr const char* NO_SYSTEM_AUDIO_REASON =
    "no system-audio input found (enable Stereo Mix, or install a loopback device)";

bool supported(SampleFormat format) {
  return format == SampleFormat::I16 || format == SampleFormat::U16 || format == SampleFormat::F32;
}

// Monitors of output devices match none of the name markers on Linux, so the backend's monitor flag
// counts too, and the default output's monitor comes first.
std::optional<AudioDevice> choose_system_audio_device(const std::vector<AudioDevice>& devices) {
  // Only named devices count. Preferring the default output's monitor takes the sound the user
  // hears over other loopbacks.
  auto passes = [](const AudioDevice& d) {
    return d.name.has_value() && (d.is_monitor || is_loopback_device(*d.name));
  };
  for (const AudioDevice& d : devices) {
    if (d.monitors_default_output && passes(d)) return d;
  }
  for (const AudioDevice& d : devices) {
    if (passes(d)) return d;
  }
  return std::nullopt;
}

// A backend error and the absence of a default microphone are separate failures, each with its own
// text.
Result<AudioDevice> find_microphone(AudioInput& input, platform::Deadline deadline) {
  Result<std::optional<AudioDevice>> device = input.default_input_device(deadline);
  if (!device) return fail(device.error());
  if (!*device) return fail("no microphone found");
  return **device;
}

Result<AudioDevice> find_system_audio(AudioInput& input, std::string_view label, platform::Deadline deadline) {
  Result<std::vector<AudioDevice>> devices = input.input_devices(deadline);
  if (!devices) return fail(devices.error());
  std::optional<AudioDevice> device = choose_system_audio_device(*devices);
  if (!device) return fail("no " + std::string(label) + " input device found");
  return *device;
}

void run_capture(CaptureSource source, std::string_view label, const std::shared_ptr<AudioInput>& input,
                 Sender<Result<>> ready, Sender<SourcedChunk> chunks, Receiver<Stop> stop_rx,
                 platform::Deadline deadline) {
  // Every failure before playback goes to the starter as the ready report.
  auto report_failure = [&](std::string text) { ready.send(fail(std::move(text))); };

  Result<AudioDevice> device = source == CaptureSource::microphone ? find_microphone(*input, deadline)
                                                                   : find_system_audio(*input, label, deadline);
  if (!device) return report_failure(device.error());
  Result<platform::InputConfig> config = input->default_input_config(*device, deadline);
  if (!config) return report_failure(config.error());
  if (!supported(config->format)) {
    return report_failure("unsupported " + std::string(label) + " sample format " +
                          platform::sample_format_name(config->format));
  }

  const uint32_t rate = config->sample_rate;
  const uint16_t channels = config->channels;
  platform::DataCallback on_data = [chunks = std::move(chunks), source, rate, channels](const SampleBuffer& buffer) {
    std::optional<std::vector<float>> samples = to_float_samples(buffer);
    if (!samples) return;
    // A failed send means the segmenter is gone; the chunk is dropped.
    chunks.send(SourcedChunk{source, AudioChunk{std::move(*samples), rate, channels}});
  };
  platform::ErrorCallback on_error = [label = std::string(label)](const std::string& text) {
    log_line(fmt::format("{} stream error: {}", label, text));
  };
  // A start that was given up while the sound server answered (stopped, or out of time) has dropped
  // the stop sender: the device is not opened for it, nor its stream played.
  if (stop_asked(stop_rx)) return;
  Result<std::unique_ptr<platform::InputStream>> stream =
      input->build_input_stream(*device, *config, std::move(on_data), std::move(on_error), deadline);
  if (!stream) return report_failure(stream.error());
  if (stop_asked(stop_rx)) return;
  // A stream that will not play is reset before the failure is reported.
  if (Result<> played = (*stream)->play(deadline); !played) {
    stream->reset();
    return report_failure(played.error());
  }

  // A start that gave up on this capture while it began to play has dropped the stop sender, so the
  // wait ends at once and the stream goes.
  ready.send(Result<>{});
  ready.reset();
  // The stop channel is polled in 200 ms steps; the stream stays open until the loop ends.
  while (!wait_for_stop(stop_rx)) {
  }
  stream->reset();
}

}  // namespace

// stopped(id) is checked before the thread starts and again after waiting_ is set, so a stop that
// falls between the two still ends the wait below at once.
Result<> AudioState::start_capture(CaptureSource source, std::string_view label, Sender<SourcedChunk> chunks,
                                   std::vector<CaptureHandle>& started, platform::Deadline deadline, uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    if (stopped(id)) return fail(std::string(STOPPED_BEFORE_START));
  }
  auto [stop_tx, stop_rx] = make_channel<Stop>();
  auto [ready_tx, ready_rx] = make_channel<Result<>>();
  Result<std::thread> thread = options_.start_thread(
      [source, label, input = input_, ready = std::move(ready_tx), chunks = std::move(chunks),
       stop_rx = std::move(stop_rx), deadline]() mutable {
        run_capture(source, label, input, std::move(ready), std::move(chunks), std::move(stop_rx), deadline);
      });
  if (!thread) return fail(fmt::format("cannot start the {} capture: {}", label, thread.error()));

  {
    std::lock_guard lock(mutex_);
    waiting_ = ready_rx.interrupter();
    if (stopped(id)) (*waiting_)();
  }
  // The backend gives up at the deadline with its own words; a little later this wait gives up on a
  // backend that does not.
  std::optional<Result<>> report;
  // With a start_limit of 5 s, this waits until 1 s past run_start's deadline.
  const auto outcome = ready_rx.recv_until(deadline + options_.start_limit / 5, report);
  {
    std::lock_guard lock(mutex_);
    waiting_.reset();
  }
  using Until = Receiver<Result<>>::Until;
  switch (outcome) {
    case Until::value:
      if (!*report) {
        // The thread has already sent its failure and is returning, so this join is short.
        thread->join();
        return fail(report->error());
      }
      started.emplace_back(std::move(stop_tx), std::move(*thread));
      return {};
    case Until::closed:
      // The ready sender went away without a report, and the thread is not waited for.
      thread->detach();
      return fail(std::string(label) + " capture thread exited unexpectedly");
    case Until::interrupted:
    case Until::timed_out:
      // Left behind: when the capture comes up after all, it finds its stop sender gone and ends.
      thread->detach();
      return fail(std::string(outcome == Until::interrupted ? STOPPED_BEFORE_START : SOUND_SERVER_TOO_SLOW));
  }
  return fail(std::string(SOUND_SERVER_TOO_SLOW));
}

Result<> AudioState::run_start(shell::AppHandle& app, uint64_t id) {
  const platform::Deadline deadline = std::chrono::steady_clock::now() + options_.start_limit;
  std::vector<CaptureHandle> old;
  {
    std::lock_guard lock(mutex_);
    if (stopped(id)) return fail(std::string(STOPPED_BEFORE_START));
    old = std::move(captures_);
    // A moved-from vector is not guaranteed empty, so it is cleared.
    captures_.clear();
  }
  const bool was_recording = !old.empty();
  stop_captures(old);

  std::vector<CaptureHandle> started;
  // The pages were told of the recording this start replaced; when nothing takes its place they
  // must hear that it ended.
  auto refuse = [&](std::string text) -> Result<> {
    stop_captures(started);
    // This emit is made holding mutex_, like the other recording-changed emits.
    if (was_recording && !closing_->load()) {
      std::lock_guard lock(mutex_);
      (void)app.emit("recording-changed", false);
    }
    return fail(std::move(text));
  };

  auto [chunk_tx, chunk_rx] = make_channel<SourcedChunk>();
  Result<std::thread> segmenter = options_.start_thread(
      [chunk_rx = std::move(chunk_rx), &app, closing = std::shared_ptr<const std::atomic<bool>>(closing_)]() mutable {
        run_segmenter(std::move(chunk_rx), app, std::move(closing));
      });
  if (!segmenter) return refuse("cannot start the speech segmenter: " + segmenter.error());
  segmenter->detach();

  // The microphone is required: its failure refuses the whole start. Only the microphone start
  // gets a copy of chunk_tx, and the system-audio start takes the original.
  if (Result<> mic = start_capture(CaptureSource::microphone, MICROPHONE_LABEL, chunk_tx, started, deadline, id);
      !mic) {
    return refuse(mic.error());
  }
  if (Result<> system = start_capture(CaptureSource::system_audio, SYSTEM_AUDIO_LABEL, std::move(chunk_tx), started,
                                      deadline, id);
      !system && system.error() != STOPPED_BEFORE_START) {
    // A system-audio failure is logged and recording goes on with the microphone alone; a stop
    // during the start is not logged.
    log_line(fmt::format("system audio not started ({})", system.error()));
  }

  std::unique_lock lock(mutex_);
  // The stop check, the event and the handover of captures_ all happen under one lock. A stop
  // therefore either comes first and is seen here, or comes later and finds the new captures.
  if (stopped(id)) {
    lock.unlock();
    return refuse(std::string(STOPPED_BEFORE_START));
  }
  if (Result<> sent = app.emit("recording-changed", true); !sent) {
    // Nothing may keep listening behind a start the pages were told failed.
    lock.unlock();
    // The captures are stopped, and the emit's error is returned as the start's result.
    stop_captures(started);
    return sent;
  }
  captures_ = std::move(started);
  return {};
}

void AudioState::work() {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mutex_);
      if (queued_.empty()) {
        // working_ is cleared under the same lock that found the queue empty. start_recording then
        // either sees this thread still working or starts a new one, so no queued job is left
        // without a thread.
        working_ = false;
        return;
      }
      job = std::move(queued_.front());
      queued_.pop_front();
    }
    // done runs without mutex_ held.
    job.done(run_start(*job.app, job.id));
  }
}

void start_recording(shell::AppHandle& app, AudioState& state, StartDone done) {
  std::unique_lock lock(state.mutex_);
  // Ids start at 1 and rise with every request.
  state.queued_.push_back({++state.last_start_, &app, std::move(done)});
  if (state.working_) return;
  // A recording thread that found nothing more to do has ended, or is about to.
  if (state.worker_.joinable()) state.worker_.join();
  Result<std::thread> worker = state.options_.start_thread([&state] { state.work(); });
  // The job just queued is taken back, and its done is called after the lock is released.
  if (!worker) {
    AudioState::Job job = std::move(state.queued_.back());
    state.queued_.pop_back();
    lock.unlock();
    job.done(fail("cannot start recording: " + worker.error()));
    return;
  }
  state.worker_ = std::move(*worker);
  state.working_ = true;
}

Result<> stop_all_captures(shell::AppHandle& app, AudioState& state) {
  auto taken = std::make_shared<std::vector<CaptureHandle>>();
  {
    std::lock_guard lock(state.mutex_);
    state.stopped_through_ = state.last_start_;
    if (state.waiting_) (*state.waiting_)();
    // With nothing recording, the pages get no event; the pending starts are still marked stopped.
    if (state.captures_.empty()) return {};
    *taken = std::move(state.captures_);
    state.captures_.clear();
    if (Result<> sent = app.emit("recording-changed", false); !sent) {
      // The captures are stopped here, under the lock, and the emit's error is returned.
      stop_captures(*taken);
      return sent;
    }
  }
  // Without a thread of its own the stop still happens, on this thread; a capture ends as soon as it
  // is told.
  if (Result<std::thread> stopper = state.options_.start_thread([taken] { stop_captures(*taken); })) {
    stopper->detach();
  } else {
    stop_captures(*taken);
  }
  return {};
}

// Checks the microphone and system audio separately, under one deadline, and only logs what is
// unavailable.
void probe_audio_inputs(AudioInput& input, std::chrono::milliseconds limit) {
  const platform::Deadline deadline = std::chrono::steady_clock::now() + limit;
  std::optional<std::string> reason;
  if (Result<AudioDevice> mic = find_microphone(input, deadline); !mic) {
    reason = mic.error();
  } else if (Result<platform::InputConfig> config = input.default_input_config(*mic, deadline); !config) {
    reason = config.error();
  }
  if (reason) {
    log_line(*reason + "; spoken answers unavailable until a microphone is connected.");
  }

  reason.reset();
  if (Result<std::vector<AudioDevice>> devices = input.input_devices(deadline); !devices) {
    reason = devices.error();
  } else if (std::optional<AudioDevice> device = choose_system_audio_device(*devices); !device) {
    reason = NO_SYSTEM_AUDIO_REASON;
  } else if (Result<platform::InputConfig> config = input.default_input_config(*device, deadline); !config) {
    reason = config.error();
  }
  if (reason) {
    log_line(*reason + "; meeting/system audio capture unavailable.");
  }
}

void probe_audio_inputs_in_background(std::shared_ptr<AudioInput> input, const ThreadStarter& starter) {
  // The thread shares ownership of the input, so the input outlives the caller's pointer.
  Result<std::thread> probe = starter([input] { probe_audio_inputs(*input); });
  if (!probe) {
    log_line("sound inputs not checked: " + probe.error());
    return;
  }
  probe->detach();
}

}  // namespace quorvane::audio
