#pragma once
// One pocketsphinx decoder over the recognizer's model, made the one way every recognition of this
// library makes it (the process-wide log silenced once). Only files on the recognizer's include
// path may use the decoder's functions.
#include <memory>

#include "Intelligence/Transcription/AppleSpeechTranscriber.h"

struct ps_decoder_s;

namespace murmory::ai {

struct PocketsphinxDecoderRelease {
  void operator()(ps_decoder_s* decoder) const;
};
using PocketsphinxDecoder = std::unique_ptr<ps_decoder_s, PocketsphinxDecoderRelease>;

// Throws AppleSpeechError(transcriptionFailed) when the model is missing or the decoder cannot be made.
PocketsphinxDecoder openPocketsphinxDecoder(const AppleSpeechTranscriber::Model& model);

}  // namespace murmory::ai
