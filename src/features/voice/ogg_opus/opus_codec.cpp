/*
 * Ties libopus encoder and decoder states to owning pointers and turns libopus status codes into
 * the text carried by I/O errors.
 */
#include "features/voice/ogg_opus/opus_codec.hpp"

#include <opus/opus.h>

#include <array>

namespace tovel::voice {

std::string_view opus_code_name(int code) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "BadArg", "BufferTooSmall", "InternalError", "InvalidPacket", "Unimplemented", "InvalidState", "AllocFail"};
  // Code −1 maps to index 0 and −7 to index 6; zero and positive codes fall through to "Unknown".
  if (code <= -1 && code >= -7) return kNames[static_cast<std::size_t>(-code - 1)];
  return "Unknown";
}

std::string opus_error_text(std::string_view function, int code) {
  return "Error { function: \"" + std::string(function) + "\", code: " + std::string(opus_code_name(code)) + " }";
}

void OpusEncoderDeleter::operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
void OpusDecoderDeleter::operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }

Result<OpusDecoderPtr> create_opus_decoder(int channels) {
  int error = OPUS_OK;
  OpusDecoderPtr decoder(opus_decoder_create(48000, channels, &error));
  // The pointer already owns whatever was created, so the error return releases it too.
  if (error != OPUS_OK || !decoder) {
    return std::unexpected(
        AppError::io(IoError::with_message(IoErrorKind::Other, opus_error_text("opus_decoder_create", error))));
  }
  return decoder;
}

}  // namespace tovel::voice
