// Writes a whisper model in whisper.cpp's ggml file format, small enough to make in a test: the
// multilingual layout (51,865 tokens, so language and special token ids are those of the catalogue's
// models), one encoder and one decoder layer, and weights chosen so that greedy decoding of any audio
// gives the timestamp 0.00, one word and the end of text.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tovel::voice::testing {

// The word every window decodes to (a token of the model's vocabulary).
inline constexpr const char* kTinyModelWord = " hello";

// The vocabulary's words besides the 256 single bytes; each is one token.
std::vector<std::string> tiny_model_words();

void write_tiny_whisper_model(const std::filesystem::path& path);

// Writes a speech detector in whisper.cpp's detector file layout whose weights judge a 512-sample
// window speech when its mean magnitude is above 1 % of full scale: loud audio is speech, silence not.
void write_tiny_speech_detector(const std::filesystem::path& path);

}  // namespace tovel::voice::testing
