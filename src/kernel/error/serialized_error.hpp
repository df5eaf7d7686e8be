// CommandErrorSpec, the serialised form of an AppError, with its kinds, fields and value lists
// (kernel/error/command_error_kinds.inc), and the JSON forms of VoiceReasonSpec.
//
// A spec is written in three forms: the direct form (compact text, "kind" first, then the fields in
// declaration order), the value form (a JSON value whose keys are held in ascending order) and the flagged
// form (the direct form with a trailing "failure" member, for per-item failures inside successful results).
// It is read back from a buffered JSON value, as an object or a positional array, with the kind given by
// name or by index.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/error/box.hpp"
#include "kernel/error/voice_reason.hpp"
#include "kernel/json/strict_json.hpp"

namespace tovel {

enum class SpecKind : std::uint8_t {
#define TOVEL_SPEC_KIND(Kind, fault, ...) Kind,
#include "kernel/error/command_error_kinds.inc"
#undef TOVEL_SPEC_KIND
};
inline constexpr std::size_t kSpecKindCount = 140;

// The small enumerations that spec fields carry.
enum class ValueList : std::uint8_t {
  VersionBehind,
  AccountAction,
  ReservedFolder,
  RelayAddressProblem,
  TransferAction,
  HistoryStore,
  ReopenStaleReason,
};

// The serialised names of a list's values, in declaration order ("sync_history"), and the names of its
// members ("SyncHistory").
std::span<const std::string_view> value_names(ValueList list);
std::span<const std::string_view> value_members(ValueList list);

enum class SpecFieldType : std::uint8_t { Text, OptText, U64, Size, Bool, List, Reason };

struct SpecFieldInfo {
  std::string_view name;
  SpecFieldType type;
  ValueList list;          // for List fields
  std::string_view alias;  // a second name the reader accepts, or empty
};

struct SpecKindInfo {
  std::string_view name;
  bool fault;
  std::span<const SpecFieldInfo> fields;
};

const SpecKindInfo& spec_kind_info(SpecKind kind);
std::optional<SpecKind> spec_kind_from_name(std::string_view name);
std::span<const std::string_view> spec_kind_names();

struct ListValue {
  ValueList list;
  std::uint8_t index;
  friend bool operator==(const ListValue&, const ListValue&) = default;
};

// One field value. std::monostate is an absent optional text; U64 and Size fields hold std::uint64_t.
using SpecValue = std::variant<std::monostate, std::string, std::uint64_t, bool, ListValue, Box<VoiceReasonSpec>>;

class CommandErrorSpec {
 public:
  // A kind with its field values in declaration order. The values must match the kind's fields
  // (matches_schema()); every producer in the kernel builds them from the table.
  CommandErrorSpec(SpecKind kind, std::vector<SpecValue> fields = {});

  SpecKind kind() const { return kind_; }
  std::string_view kind_name() const { return spec_kind_info(kind_).name; }
  const std::vector<SpecValue>& fields() const { return fields_; }
  // The value of the field named `name`, or null when the kind has no such field.
  const SpecValue* field(std::string_view name) const;
  bool matches_schema() const;

  // Fault (true) or refusal (false); TranscriptionFailed follows its reason through any wrapped errors.
  bool is_failure() const;
  // Kind name alone, or "Kind { field: value, ... }".
  std::string debug() const;

  // The direct form, appended to `out`.
  void serialize(std::string& out) const;
  std::string serialize() const;
  // The value form.
  nlohmann::json serialize_value() const;

  // Reads a spec from a buffered value (object or array form).
  static json::ReadResult<CommandErrorSpec> deserialize(const json::Value& value);
  // Parses text strictly, then reads it.
  static json::ReadResult<CommandErrorSpec> parse(std::string_view text);

  friend bool operator==(const CommandErrorSpec&, const CommandErrorSpec&) = default;

 private:
  SpecKind kind_;
  std::vector<SpecValue> fields_;
};

// The flagged form: the direct form with "failure" as its last member.
void serialize_command_error_spec(const CommandErrorSpec& spec, bool failure, std::string& out);

// VoiceReasonSpec in JSON. The text form carries "kind", the field, and "failure" when `with_failure`
// (the reply form; without it, the stored form of a job row); a wrapped spec is in the direct form. The
// value form always carries "failure" and holds a wrapped spec in the value form.
void write_voice_reason(const VoiceReasonSpec& reason, bool with_failure, std::string& out);
std::string voice_reason_text(const VoiceReasonSpec& reason, bool with_failure);
nlohmann::json voice_reason_value(const VoiceReasonSpec& reason);
json::ReadResult<VoiceReasonSpec> read_voice_reason(const json::Value& value);
json::ReadResult<VoiceReasonSpec> parse_voice_reason(std::string_view text);

}  // namespace tovel
