/*
 * Turns 16-bit audio into text with a PocketSphinx decoder that is built on first use from three
 * files under the model directory. A single mutex serialises every use of that decoder. A failed
 * load is remembered, so later calls return the same message without retrying. transcribe returns
 * empty text for quiet clips before taking the lock, otherwise decodes the whole clip as one
 * utterance.
 */
#include "transcriber.hpp"

#include <pocketsphinx.h>

#include <filesystem>

namespace qsvc {

Transcriber::Transcriber(std::string model_dir) : model_dir_(std::move(model_dir)) {}

Transcriber::~Transcriber() {
  if (decoder_) ps_free(decoder_);
}

// Caller must hold mutex_; a loaded decoder is reused.
std::expected<void, std::string> Transcriber::load_locked() {
  if (decoder_) return {};
  static const std::string kUnavailable = "Transcription is not available: the speech model could not be loaded.";
  if (load_failed_) return std::unexpected(kUnavailable);
  const std::filesystem::path dir(model_dir_);
  const std::string hmm = (dir / "en-us").string(), lm = (dir / "en-us.lm.bin").string(),
                    dict = (dir / "cmudict-en-us.dict").string();
  std::error_code ec;
  if (!std::filesystem::is_directory(hmm, ec) || !std::filesystem::exists(lm, ec) ||
      !std::filesystem::exists(dict, ec)) {
    load_failed_ = true;
    return std::unexpected(kUnavailable);
  }
  // Routing the library's log to /dev/null keeps its output quiet.
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                 dict.c_str(), "-logfn", "/dev/null", nullptr);
  if (!config) {
    load_failed_ = true;
    return std::unexpected(kUnavailable);
  }
  decoder_ = ps_init(config);
  cmd_ln_free_r(config);  // the decoder keeps its own reference
  if (!decoder_) {
    load_failed_ = true;
    return std::unexpected(kUnavailable);
  }
  return {};
}

void Transcriber::warm_up() {
  std::lock_guard lock(mutex_);
  (void)load_locked();
}

std::expected<std::string, std::string> Transcriber::transcribe(const Pcm16& audio) {
  // Checked before locking, so silent clips never wait on the decoder or load the model.
  if (rms_level(audio.samples) < kSilenceRms) return std::string();
  std::lock_guard lock(mutex_);
  if (auto loaded = load_locked(); !loaded) return std::unexpected(loaded.error());
  if (ps_start_utt(decoder_) < 0) return std::unexpected("Transcription failed to start.");
  // Full utterance in one call: the clip is already cut at speech boundaries by the program.
  ps_process_raw(decoder_, audio.samples.data(), audio.samples.size(), FALSE, TRUE);
  ps_end_utt(decoder_);
  int32 score = 0;
  const char* hyp = ps_get_hyp(decoder_, &score);
  // A missing hypothesis becomes empty text, not an error.
  return std::string(hyp ? hyp : "");
}

}  // namespace qsvc
