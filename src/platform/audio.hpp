#pragma once
// Sound input as the listening logic sees it: input devices, their default configuration, and input
// streams that hand each captured buffer to a callback on the backend's own thread. The PulseAudio
// implementation is in pulse_capture.*; unit tests supply a fake.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quorvane::platform {

// One block of captured audio: interleaved 32-bit float samples, nominal full scale -1.0 to 1.0.
struct AudioChunk {
  std::vector<float> samples;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

inline const char* sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

struct InputConfig {
  SampleFormat format = SampleFormat::F32;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
};

struct AudioDevice {
  // The backend's handle for opening the device.
  std::string id;
  // The human-readable name; nullopt when the backend cannot tell it.
  std::optional<std::string> name;
  // The device records what an output device plays (a loopback input).
  bool is_monitor = false;
  // It records the default output device.
  bool monitors_default_output = false;
};

// One buffer as the device delivered it: `count` interleaved samples of `format` at `data`.
struct SampleBuffer {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;
  size_t count = 0;
};

// When a call to the sound system gives up: a server that stops answering must not hold a caller for
// longer than its own time limit.
using Deadline = std::chrono::steady_clock::time_point;

using DataCallback = std::function<void(const SampleBuffer&)>;
using ErrorCallback = std::function<void(const std::string&)>;

// A built input stream. Destroying it stops the capture: neither callback runs afterwards, and both
// are destroyed before the destructor returns.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Result<> play(Deadline deadline) = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;

  // Every call fails once `deadline` passes without an answer from the sound system.

  // The default input device, nullopt when there is none; an error when the sound system cannot be
  // reached.
  virtual Result<std::optional<AudioDevice>> default_input_device(Deadline deadline) = 0;
  // Every device that can record, in the backend's order.
  virtual Result<std::vector<AudioDevice>> input_devices(Deadline deadline) = 0;
  virtual Result<InputConfig> default_input_config(const AudioDevice& device, Deadline deadline) = 0;
  // Builds a stream that does not deliver anything until play() succeeds.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const AudioDevice& device,
                                                                  const InputConfig& config,
                                                                  DataCallback on_data,
                                                                  ErrorCallback on_error,
                                                                  Deadline deadline) = 0;
};

}  // namespace quorvane::platform
