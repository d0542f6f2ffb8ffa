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
  if (std::optional<Sender<Stop>> tx = std::exchange(stop_tx_, std::nullopt)) {
    tx->send(Stop{});
    tx->reset();
  }
  if (std::optional<std::thread> thread = std::exchange(thread_, std::nullopt)) {
    if (thread->joinable()) thread->join();
  }
}

AudioState::AudioState(std::shared_ptr<AudioInput> input) : input_(std::move(input)) {}

AudioState::~AudioState() {
  closing_->store(true);
  std::lock_guard lock(mutex_);
  stop_captures(captures_);
}

bool AudioState::recording() {
  std::lock_guard lock(mutex_);
  return !captures_.empty();
}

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
  return stop_rx.recv_for(std::chrono::milliseconds(200)) != Receiver<Stop>::Wait::timed_out;
}

std::optional<std::vector<float>> to_float_samples(const SampleBuffer& buffer) {
  std::vector<float> out(buffer.count);
  const auto* bytes = static_cast<const unsigned char*>(buffer.data);
  switch (buffer.format) {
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

Result<AudioDevice> find_microphone(AudioInput& input) {
  Result<std::optional<AudioDevice>> device = input.default_input_device();
  if (!device) return fail(device.error());
  if (!*device) return fail("no microphone found");
  return **device;
}

Result<AudioDevice> find_system_audio(AudioInput& input, std::string_view label) {
  Result<std::vector<AudioDevice>> devices = input.input_devices();
  if (!devices) return fail(devices.error());
  std::optional<AudioDevice> device = choose_system_audio_device(*devices);
  if (!device) return fail("no " + std::string(label) + " input device found");
  return *device;
}

void run_capture(CaptureSource source, std::string_view label, std::shared_ptr<AudioInput> input,
                 Sender<Result<>> ready, Sender<SourcedChunk> chunks, Receiver<Stop> stop_rx) {
  auto report_failure = [&](std::string text) { ready.send(fail(std::move(text))); };

  Result<AudioDevice> device = source == CaptureSource::microphone ? find_microphone(*input)
                                                                   : find_system_audio(*input, label);
  if (!device) return report_failure(device.error());
  Result<platform::InputConfig> config = input->default_input_config(*device);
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
  Result<std::unique_ptr<platform::InputStream>> stream =
      input->build_input_stream(*device, *config, std::move(on_data), std::move(on_error));
  if (!stream) return report_failure(stream.error());
  if (Result<> played = (*stream)->play(); !played) {
    stream->reset();
    return report_failure(played.error());
  }

  ready.send(Result<>{});
  ready.reset();
  while (!wait_for_stop(stop_rx)) {
  }
  stream->reset();
}

// Starts one capture thread and waits for its report; on success the handle joins `captures`.
Result<> start_capture(CaptureSource source, std::string_view label, const std::shared_ptr<AudioInput>& input,
                       Sender<SourcedChunk> chunks, std::vector<CaptureHandle>& captures) {
  auto [stop_tx, stop_rx] = make_channel<Stop>();
  auto [ready_tx, ready_rx] = make_channel<Result<>>();
  std::thread thread(run_capture, source, label, input, std::move(ready_tx), std::move(chunks), std::move(stop_rx));
  std::optional<Result<>> report = ready_rx.recv();
  if (!report) {
    thread.detach();
    return fail(std::string(label) + " capture thread exited unexpectedly");
  }
  if (!*report) {
    thread.join();
    return fail(report->error());
  }
  captures.emplace_back(std::move(stop_tx), std::move(thread));
  return {};
}

}  // namespace

Result<> start_recording(shell::AppHandle& app, AudioState& state) {
  std::lock_guard lock(state.mutex_);
  stop_captures(state.captures_);

  auto [chunk_tx, chunk_rx] = make_channel<SourcedChunk>();
  std::thread(run_segmenter, std::move(chunk_rx), std::ref(app),
              std::shared_ptr<const std::atomic<bool>>(state.closing_))
      .detach();

  if (Result<> mic = start_capture(CaptureSource::microphone, MICROPHONE_LABEL, state.input_, chunk_tx,
                                   state.captures_);
      !mic) {
    return mic;
  }
  if (Result<> system = start_capture(CaptureSource::system_audio, SYSTEM_AUDIO_LABEL, state.input_,
                                      std::move(chunk_tx), state.captures_);
      !system) {
    log_line(fmt::format("system audio not started ({})", system.error()));
  }

  if (Result<> sent = app.emit("recording-changed", true); !sent) {
    // Nothing may keep listening behind a start the pages were told failed.
    stop_captures(state.captures_);
    return sent;
  }
  return {};
}

Result<> stop_all_captures(shell::AppHandle& app, AudioState& state) {
  std::lock_guard lock(state.mutex_);
  if (state.captures_.empty()) return {};
  std::vector<CaptureHandle> taken = std::move(state.captures_);
  state.captures_.clear();
  if (Result<> sent = app.emit("recording-changed", false); !sent) {
    stop_captures(taken);
    return sent;
  }
  std::thread([taken = std::move(taken)]() mutable { stop_captures(taken); }).detach();
  return {};
}

void probe_audio_inputs(AudioInput& input) {
  std::optional<std::string> reason;
  if (Result<AudioDevice> mic = find_microphone(input); !mic) {
    reason = mic.error();
  } else if (Result<platform::InputConfig> config = input.default_input_config(*mic); !config) {
    reason = config.error();
  }
  if (reason) {
    log_line(*reason + "; spoken answers unavailable until a microphone is connected.");
  }

  reason.reset();
  if (Result<std::vector<AudioDevice>> devices = input.input_devices(); !devices) {
    reason = devices.error();
  } else if (std::optional<AudioDevice> device = choose_system_audio_device(*devices); !device) {
    reason = NO_SYSTEM_AUDIO_REASON;
  } else if (Result<platform::InputConfig> config = input.default_input_config(*device); !config) {
    reason = config.error();
  }
  if (reason) {
    log_line(*reason + "; meeting/system audio capture unavailable.");
  }
}

}  // namespace quorvane::audio
