#pragma once
// `murmory keys set <provider>` and `murmory keys clear <provider>` (gemini, deepgram, openai): the
// API keys the transcription engine and the AI service read, written by this process straight into
// the keychain, so a key never crosses the control socket. The key is the first line of standard
// input, never an argument; it is never printed or logged.
#include <cstdio>
#include <string>
#include <vector>

#include "App/Commands/SecretLine.h"

namespace murmory::platform {
class Keychain;
}

namespace murmory::app {

// `arguments` are the words after "keys". The services read their keys at launch, so a running
// application takes a change at its next start (the confirmation on `out` says so). A key is at most
// maxSecretBytes of UTF-8 text without control characters. Exit status 0 done (clearing a key that
// was not stored included), 1 wrong words, an empty or refused key or a keychain that refused.
int runKeysCommand(const std::vector<std::string>& arguments, std::FILE* in, std::FILE* out, std::FILE* err,
                   platform::Keychain& keychain);

}  // namespace murmory::app
