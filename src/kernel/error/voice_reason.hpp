// Why a transcription or the speech engine is unavailable or failed. A reason can carry a command
// error spec (HostError), and a spec can carry a reason: both types live below AppError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/error/box.hpp"

namespace tovel {

class AppError;
class CommandErrorSpec;

// Why a transcription or the speech engine is unavailable or failed (members in voice_reasons.inc).
class VoiceReasonSpec {
 public:
  enum class Kind : std::uint8_t {
#define TOVEL_VOICE_REASON(Member, kind, field, field_name, fault, message) Member,
#include "kernel/error/voice_reasons.inc"
#undef TOVEL_VOICE_REASON
  };
  static constexpr std::size_t kKindCount = 24;

  VoiceReasonSpec() = default;  // RecordingNotHere; prefer the named makers
  static VoiceReasonSpec unit(Kind kind);               // a member without field
  static VoiceReasonSpec with_text(Kind kind, std::string text);  // a member with a text field
  static VoiceReasonSpec too_long(std::uint32_t minutes);
  static VoiceReasonSpec download_status(std::uint16_t status);
  static VoiceReasonSpec host_error(CommandErrorSpec error);
  static VoiceReasonSpec host_error(const AppError& error);

  Kind kind() const { return kind_; }
  std::string_view kind_name() const;      // "too_long"
  std::string_view member_name() const;    // "TooLong"
  const std::string& text() const { return text_; }  // language, model or detail
  std::uint32_t number() const { return number_; }    // minutes or status
  const CommandErrorSpec* error() const { return error_.get(); }  // HostError only

  std::string message() const;
  bool is_failure() const;
  std::string debug() const;

  friend bool operator==(const VoiceReasonSpec&, const VoiceReasonSpec&);

 private:
  Kind kind_ = Kind::RecordingNotHere;
  std::string text_;
  std::uint32_t number_ = 0;
  Box<CommandErrorSpec> error_;
};

}  // namespace tovel
