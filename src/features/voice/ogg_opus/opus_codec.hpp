// Thin owners of libopus encoder and decoder states and the text of a libopus failure.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kernel/error/error.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace tovel::voice {

// "BadArg" … "AllocFail" for libopus's codes −1 to −7, "Unknown" for any other.
std::string_view opus_code_name(int code);
// Error { function: "<function>", code: <name> }
std::string opus_error_text(std::string_view function, int code);

struct OpusEncoderDeleter {
  void operator()(OpusEncoder* encoder) const;
};
struct OpusDecoderDeleter {
  void operator()(OpusDecoder* decoder) const;
};
using OpusEncoderPtr = std::unique_ptr<OpusEncoder, OpusEncoderDeleter>;
using OpusDecoderPtr = std::unique_ptr<OpusDecoder, OpusDecoderDeleter>;

// A 48 kHz decoder; a failure is an I/O error of kind Other.
Result<OpusDecoderPtr> create_opus_decoder(int channels);

}  // namespace tovel::voice
