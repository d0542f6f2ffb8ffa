#pragma once
// Sound input through a PulseAudio server (or PipeWire's PulseAudio service). The default source is
// the microphone; monitors of output devices are flagged as loopback inputs, the default output's
// monitor first. No PulseAudio type appears outside pulse_capture.cpp.
#include <memory>

#include "platform/audio.hpp"

namespace quorvane::platform {

// Each query opens its own short connection; each stream owns its connection and its mainloop
// thread. Every wait for the server ends at the caller's deadline with "…: Timeout". The server is
// the one libpulse finds (PULSE_SERVER, the user's runtime socket); none is spawned on demand.
std::shared_ptr<AudioInput> make_pulse_audio_input();

}  // namespace quorvane::platform
