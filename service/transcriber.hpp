#pragma once
// Offline speech recognition of uploaded clips with PocketSphinx and its US English model.
#include <expected>
#include <mutex>
#include <string>

#include "wav.hpp"

struct ps_decoder_s;

namespace qsvc {

class Transcriber {
 public:
  // model_dir holds the en-us acoustic model folder, en-us.lm.bin and cmudict-en-us.dict.
  explicit Transcriber(std::string model_dir);
  ~Transcriber();
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;

  // The transcript of a clip (empty for silence); the error is a sentence for the user.
  std::expected<std::string, std::string> transcribe(const Pcm16& audio);
  // Loads the model now rather than on the first clip.
  void warm_up();

 private:
  std::expected<void, std::string> load_locked();

  std::string model_dir_;
  std::mutex mutex_;  // the decoder handles one utterance at a time
  ps_decoder_s* decoder_ = nullptr;
  bool load_failed_ = false;
};

// Clips quieter than this are silence; the recogniser would otherwise guess words from noise.
inline constexpr double kSilenceRms = 150.0;

}  // namespace qsvc
