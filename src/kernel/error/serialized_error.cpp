/*
 * Converts command errors and voice reasons between in-memory values and JSON, and derives their
 * debug text and fault flags. Tables expanded from two .inc lists drive all of it: an enum value
 * is the index of its table row, and a spec's values line up with the row's fields by position.
 * Reading resolves the kind first, then checks the values against that kind's fields and returns
 * the first error found. A spec can box a reason and a reason can box a spec, so the writers, the
 * readers, is_failure() and debug() recurse through each other. The writers and debug() do not
 * check the schema themselves, so a spec must already satisfy matches_schema().
 */
#include "kernel/error/serialized_error.hpp"

#include <algorithm>
#include <array>

#include "kernel/error/debug_quote.hpp"

namespace tovel {

using detail::debug_quote;


namespace {

// ---------------------------------------------------------------------------------------------------
// Tables

#define TOVEL_SPEC_FIELD(name, Type) SpecFieldInfo{#name, SpecFieldType::Type, ValueList::VersionBehind, {}}
// VersionBehind is only filler here and in TOVEL_SPEC_FIELD: the list member is consulted for
// fields of type List alone, which TOVEL_SPEC_LIST sets up.
#define TOVEL_SPEC_ALIAS(name, Type, alias) SpecFieldInfo{#name, SpecFieldType::Type, ValueList::VersionBehind, alias}
#define TOVEL_SPEC_LIST(name, list) SpecFieldInfo{#name, SpecFieldType::List, ValueList::list, {}}
// The field array is emitted only when a kind has fields, because C++ does not allow an array of
// zero length.
#define TOVEL_SPEC_KIND(Kind, fault, ...) __VA_OPT__(constexpr SpecFieldInfo kFields##Kind[] = {__VA_ARGS__};)
#include "kernel/error/command_error_kinds.inc"
#undef TOVEL_SPEC_KIND

// Rows come from the same .inc as SpecKind, so a kind's numeric value is its row index. A kind
// without fields leaves the last initialiser out and gets an empty span.
constexpr SpecKindInfo kKinds[] = {
#define TOVEL_SPEC_KIND(Kind, fault, ...) SpecKindInfo{#Kind, fault, __VA_OPT__(kFields##Kind)},
#include "kernel/error/command_error_kinds.inc"
#undef TOVEL_SPEC_KIND
};
// Adding or removing a kind in the .inc stops the build here until kSpecKindCount is changed to
// match; identify_tag() uses that constant as its upper bound.
static_assert(std::size(kKinds) == kSpecKindCount);

// The names again, as one contiguous array, so that they can be handed out as a span and listed in
// unknown-variant errors. The index is the same as in kKinds.
constexpr std::string_view kKindNames[] = {
#define TOVEL_SPEC_KIND(Kind, fault, ...) #Kind,
#include "kernel/error/command_error_kinds.inc"
#undef TOVEL_SPEC_KIND
};
#undef TOVEL_SPEC_FIELD
#undef TOVEL_SPEC_ALIAS
#undef TOVEL_SPEC_LIST

// Names go into JSON, members into debug text, and type_name into type errors. The two spans are
// parallel: one ListValue index picks from both. matches_schema() checks the index against names
// only, so members must be just as long.
struct ListInfo {
  std::string_view type_name;
  std::span<const std::string_view> names;
  std::span<const std::string_view> members;
};

// A ListValue stores a position, not a name, so each pair of arrays below must keep the same
// order. Index 1 of this list is written as "app" in JSON and as App in debug text.
constexpr std::string_view kBehindNames[] = {"relay", "app", "unknown"};
constexpr std::string_view kBehindMembers[] = {"Relay", "App", "Unknown"};
constexpr std::string_view kActionNames[] = {"delete", "move", "change_password", "lineage"};
constexpr std::string_view kActionMembers[] = {"Delete", "Move", "ChangePassword", "Lineage"};
constexpr std::string_view kFolderNames[] = {"journal", "assets", "templates"};
constexpr std::string_view kFolderMembers[] = {"Journal", "Assets", "Templates"};
constexpr std::string_view kProblemNames[] = {"not_a_url", "https_required", "unusable"};
constexpr std::string_view kProblemMembers[] = {"NotAUrl", "HttpsRequired", "Unusable"};
constexpr std::string_view kTransferNames[] = {"export", "import", "recover"};
constexpr std::string_view kTransferMembers[] = {"Export", "Import", "Recover"};
constexpr std::string_view kStoreNames[] = {"sync_history", "revision_history"};
constexpr std::string_view kStoreMembers[] = {"SyncHistory", "RevisionHistory"};
constexpr std::string_view kReopenNames[] = {"gone", "unreadable", "already_open", "other_vault"};
constexpr std::string_view kReopenMembers[] = {"Gone", "Unreadable", "AlreadyOpen", "OtherVault"};

// Rows must stand in the order of the ValueList enumerators, since list_info() indexes by the
// enum's value.
constexpr ListInfo kLists[] = {
    {"VersionBehind", kBehindNames, kBehindMembers},
    {"AccountAction", kActionNames, kActionMembers},
    {"ReservedFolder", kFolderNames, kFolderMembers},
    {"RelayAddressProblem", kProblemNames, kProblemMembers},
    {"TransferAction", kTransferNames, kTransferMembers},
    {"HistoryStore", kStoreNames, kStoreMembers},
    {"ReopenStaleReason", kReopenNames, kReopenMembers},
};

const ListInfo& list_info(ValueList list) { return kLists[static_cast<std::size_t>(list)]; }

// Voice reason kinds, their field and its name, as the reader and writers need them.
enum class ReasonField : std::uint8_t { None, Text, U32, U16, Error };
// One row per voice reason: member is the name shown by debug(), kind the "kind" string in JSON,
// and field says which stored member of VoiceReasonSpec carries the payload. For HostError the
// fault flag is not used, as is_failure() asks the wrapped error instead.
struct ReasonRow {
  std::string_view member;
  std::string_view kind;
  ReasonField field;
  std::string_view field_name;
  bool fault;
  // Text for message(); it may hold one {...} placeholder, which is replaced by the payload.
  std::string_view message;
};
// Row order must equal the order of VoiceReasonSpec::Kind, because reason_row() indexes by it. The
// assertion below compares the counts, not the order.
constexpr ReasonRow kReasonRows[] = {
#define TOVEL_VOICE_REASON(Member, kind, field, field_name, fault, message) \
  {#Member, kind, ReasonField::field, field_name, fault, message},
#include "kernel/error/voice_reasons.inc"
#undef TOVEL_VOICE_REASON
};
static_assert(std::size(kReasonRows) == VoiceReasonSpec::kKindCount);
const ReasonRow& reason_row(VoiceReasonSpec::Kind k) { return kReasonRows[static_cast<std::size_t>(k)]; }
// The "kind" strings alone, contiguous for the search and for the unknown-variant error in
// read_voice_reason(). They expand from the same .inc as kReasonRows, so a position found here is
// valid there too.
constexpr std::string_view kReasonKinds[] = {
#define TOVEL_VOICE_REASON(Member, kind, field, field_name, fault, message) kind,
#include "kernel/error/voice_reasons.inc"
#undef TOVEL_VOICE_REASON
};


}  // namespace

std::span<const std::string_view> value_names(ValueList list) { return list_info(list).names; }
std::span<const std::string_view> value_members(ValueList list) { return list_info(list).members; }

// There is no range check, so kind must be a declared enumerator; identify_tag() tests numeric
// input before casting it.
const SpecKindInfo& spec_kind_info(SpecKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// Exact, case-sensitive match. The position found is the kind itself, which relies on kKindNames
// and SpecKind sharing one order.
std::optional<SpecKind> spec_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kKindNames); ++i) {
    if (kKindNames[i] == name) return static_cast<SpecKind>(i);
  }
  return std::nullopt;
}

std::span<const std::string_view> spec_kind_names() { return kKindNames; }

// -----------------------------------------------------------------------------------------------------
// CommandErrorSpec

CommandErrorSpec::CommandErrorSpec(SpecKind kind, std::vector<SpecValue> fields)
    : kind_(kind), fields_(std::move(fields)) {}

// Looks the name up in the kind's schema and returns the value at the same position. Aliases are
// not considered. The loop stops at the shorter of schema and values, so a spec with too few
// values yields null for the missing ones. The pointer refers into fields_ and lasts only as long
// as this spec's vector is left unchanged.
const SpecValue* CommandErrorSpec::field(std::string_view name) const {
  const auto& infos = spec_kind_info(kind_).fields;
  for (std::size_t i = 0; i < infos.size() && i < fields_.size(); ++i) {
    if (infos[i].name == name) return &fields_[i];
  }
  return nullptr;
}

// Checks the count first, so that the loop can index both sides, then the variant alternative held
// for each field. An absent text (monostate) passes for OptText only.
bool CommandErrorSpec::matches_schema() const {
  const auto& infos = spec_kind_info(kind_).fields;
  if (infos.size() != fields_.size()) return false;
  for (std::size_t i = 0; i < infos.size(); ++i) {
    const SpecValue& v = fields_[i];
    bool ok = false;
    switch (infos[i].type) {
      case SpecFieldType::Text: ok = std::holds_alternative<std::string>(v); break;
      case SpecFieldType::OptText:
        ok = std::holds_alternative<std::string>(v) || std::holds_alternative<std::monostate>(v);
        break;
      case SpecFieldType::U64:
      case SpecFieldType::Size: ok = std::holds_alternative<std::uint64_t>(v); break;
      case SpecFieldType::Bool: ok = std::holds_alternative<bool>(v); break;
      case SpecFieldType::List: {
        const auto* lv = std::get_if<ListValue>(&v);
        // The index bound matters because the writers use lv->index on the name arrays without
        // testing it. The list must also be the one the schema names, or an index could pick a
        // value from another enumeration.
        ok = lv && lv->list == infos[i].list && lv->index < value_names(lv->list).size();
        break;
      }
      case SpecFieldType::Reason: {
        const auto* r = std::get_if<Box<VoiceReasonSpec>>(&v);
        // An empty box is refused. A spec wrapped inside the reason is not itself checked against
        // its schema here.
        ok = r && *r;
        break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

// TranscriptionFailed takes its flag from the reason in its first field; with no usable reason it
// falls back to the table. If that reason is a HostError, the call continues into the wrapped
// spec, which may be another TranscriptionFailed, until a table flag decides.
bool CommandErrorSpec::is_failure() const {
  if (kind_ == SpecKind::TranscriptionFailed && !fields_.empty()) {
    if (const auto* r = std::get_if<Box<VoiceReasonSpec>>(&fields_[0]); r && *r) return (*r)->is_failure();
  }
  return spec_kind_info(kind_).fault;
}

std::string CommandErrorSpec::debug() const {
  const SpecKindInfo& info = spec_kind_info(kind_);
  std::string out(info.name);
  if (fields_.empty()) return out;
  out += " { ";
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += ", ";
    // Values beyond the schema are still shown, under the name "?", whereas the JSON writers drop
    // them.
    out += std::string(i < info.fields.size() ? info.fields[i].name : "?") + ": ";
    const SpecValue& v = fields_[i];
    // Text and OptText both hold a plain string, so only the schema can tell that a present
    // optional must be shown as Some("...").
    bool optional = i < info.fields.size() && info.fields[i].type == SpecFieldType::OptText;
    if (std::holds_alternative<std::monostate>(v)) {
      out += "None";
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      out += optional ? "Some(" + debug_quote(*s) + ")" : debug_quote(*s);
    } else if (const auto* n = std::get_if<std::uint64_t>(&v)) {
      out += std::to_string(*n);
    } else if (const auto* b = std::get_if<bool>(&v)) {
      out += *b ? "true" : "false";
    } else if (const auto* lv = std::get_if<ListValue>(&v)) {
      out += value_members(lv->list)[lv->index];
    } else if (const auto* r = std::get_if<Box<VoiceReasonSpec>>(&v)) {
      out += *r ? (*r)->debug() : "None";
    }
  }
  out += " }";
  return out;
}

namespace {

// Writes the object without its closing brace, so that serialize() can close it at once and
// serialize_command_error_spec() can first append "failure". Every caller has to add the brace.
// Output is appended; what `out` already holds is kept.
void write_members(const CommandErrorSpec& spec, std::string& out) {
  const SpecKindInfo& info = spec_kind_info(spec.kind());
  out += "{\"kind\":";
  json::write_string(out, info.name);
  for (std::size_t i = 0; i < spec.fields().size() && i < info.fields.size(); ++i) {
    out += ",";
    json::write_string(out, info.fields[i].name);
    out += ":";
    const SpecValue& v = spec.fields()[i];
    if (std::holds_alternative<std::monostate>(v)) {
      out += "null";
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      json::write_string(out, *s);
    } else if (const auto* n = std::get_if<std::uint64_t>(&v)) {
      out += std::to_string(*n);
    } else if (const auto* b = std::get_if<bool>(&v)) {
      out += *b ? "true" : "false";
    } else if (const auto* lv = std::get_if<ListValue>(&v)) {
      json::write_string(out, value_names(lv->list)[lv->index]);
    } else if (const auto* r = std::get_if<Box<VoiceReasonSpec>>(&v)) {
      if (*r) {
        // A nested reason is written with its own "failure" member in the direct form as well, not
        // just in the flagged form.
        write_voice_reason(**r, true, out);
      } else {
        out += "null";
      }
    }
  }
}

}  // namespace

void CommandErrorSpec::serialize(std::string& out) const {
  write_members(*this, out);
  out += "}";
}

std::string CommandErrorSpec::serialize() const {
  std::string out;
  serialize(out);
  return out;
}

// Mirrors write_members() case by case; a new SpecValue alternative has to be handled in both, and
// in debug().
nlohmann::json CommandErrorSpec::serialize_value() const {
  const SpecKindInfo& info = spec_kind_info(kind_);
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = std::string(info.name);
  for (std::size_t i = 0; i < fields_.size() && i < info.fields.size(); ++i) {
    nlohmann::json& slot = out[std::string(info.fields[i].name)];
    const SpecValue& v = fields_[i];
    if (std::holds_alternative<std::monostate>(v)) {
      slot = nullptr;
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      // nlohmann's dump() throws by default on strings that are not valid UTF-8, so text is
      // converted before it enters the value.
      slot = json::to_valid_utf8(*s);
    } else if (const auto* n = std::get_if<std::uint64_t>(&v)) {
      slot = *n;
    } else if (const auto* b = std::get_if<bool>(&v)) {
      slot = *b;
    } else if (const auto* lv = std::get_if<ListValue>(&v)) {
      slot = std::string(value_names(lv->list)[lv->index]);
    } else if (const auto* r = std::get_if<Box<VoiceReasonSpec>>(&v)) {
      slot = *r ? voice_reason_value(**r) : nlohmann::json(nullptr);
    }
  }
  return out;
}

// The flag is the caller's and is not compared with spec.is_failure().
void serialize_command_error_spec(const CommandErrorSpec& spec, bool failure, std::string& out) {
  write_members(spec, out);
  out += failure ? ",\"failure\":true}" : ",\"failure\":false}";
}

// -----------------------------------------------------------------------------------------------------
// Reading

namespace {

using json::ReadError;
using json::ReadResult;
using json::Value;

// Accepts a kind by name or by unsigned index. With 140 kinds, 139 is the last valid index and 140
// yields an invalid-value error quoting the range. Negative numbers, fractions and other JSON
// types fail as a wrong type.
ReadResult<SpecKind> identify_tag(const Value& tag) {
  if (tag.is_string()) {
    if (auto kind = spec_kind_from_name(tag.get_ref<const std::string&>())) return *kind;
    return std::unexpected(json::unknown_variant(tag.get_ref<const std::string&>(), kKindNames));
  }
  if (tag.is_number_unsigned()) {
    auto index = tag.get<std::uint64_t>();
    if (index < kSpecKindCount) return static_cast<SpecKind>(index);
    return std::unexpected(json::invalid_value("integer `" + std::to_string(index) + "`",
                                               "variant index 0 <= i < " + std::to_string(kSpecKindCount)));
  }
  return std::unexpected(json::invalid_type(tag, "variant identifier"));
}

// A list value may be a bare string or a map with one key whose payload is null or {}. For
// ReservedFolder, "assets", {"assets": null} and {"assets": {}} all give index 1. The name is
// looked up before the payload is examined, so an unknown name is the error reported when both are
// wrong.
ReadResult<ListValue> read_list_value(const Value& v, ValueList list) {
  const ListInfo& info = list_info(list);
  auto lookup = [&](const std::string& name) -> ReadResult<ListValue> {
    for (std::size_t i = 0; i < info.names.size(); ++i) {
      if (info.names[i] == name) return ListValue{list, static_cast<std::uint8_t>(i)};
    }
    return std::unexpected(json::unknown_variant(name, info.names));
  };
  if (v.is_string()) return lookup(v.get_ref<const std::string&>());
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(json::invalid_value("map", "map with a single key"));
    auto it = v.begin();
    auto found = lookup(it.key());
    if (!found) return found;
    const Value& payload = it.value();
    if (!payload.is_null() && !(payload.is_object() && payload.empty())) {
      return std::unexpected(json::invalid_type(payload, "unit variant"));
    }
    return found;
  }
  return std::unexpected(json::invalid_type(v, "enum " + std::string(info.type_name)));
}

// Turns one JSON value into the variant alternative that matches_schema() expects for the field's
// type. Both the object and the array reader go through here, so they accept the same values.
ReadResult<SpecValue> read_field_value(const Value& v, const SpecFieldInfo& field) {
  switch (field.type) {
    case SpecFieldType::Text:
      if (v.is_string()) return SpecValue(v.get<std::string>());
      return std::unexpected(json::invalid_type(v, "a string"));
    case SpecFieldType::OptText:
      if (v.is_null()) return SpecValue(std::monostate{});
      if (v.is_string()) return SpecValue(v.get<std::string>());
      return std::unexpected(json::invalid_type(v, "a string or null"));
    case SpecFieldType::U64:
    case SpecFieldType::Size: {
      // Both types take the full 64-bit range and are stored alike; only the type name given in
      // the error differs.
      std::string_view expected = field.type == SpecFieldType::U64 ? "u64" : "usize";
      // Anything but a plain integer in range is the wrong type; only a negative integer is a wrong value.
      if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0) {
        return std::unexpected(json::invalid_value(json::describe(v), expected));
      }
      auto n = json::read_unsigned(v, UINT64_MAX, expected);
      if (!n) return std::unexpected(n.error());
      return SpecValue(*n);
    }
    case SpecFieldType::Bool:
      if (v.is_boolean()) return SpecValue(v.get<bool>());
      return std::unexpected(json::invalid_type(v, "a boolean"));
    case SpecFieldType::List: {
      auto lv = read_list_value(v, field.list);
      if (!lv) return std::unexpected(lv.error());
      return SpecValue(*lv);
    }
    case SpecFieldType::Reason: {
      auto reason = read_voice_reason(v);
      if (!reason) return std::unexpected(reason.error());
      return SpecValue(Box<VoiceReasonSpec>(std::move(*reason)));
    }
  }
  return std::unexpected(json::invalid_type(v, "a field value"));
}

// Builds the expected part of length errors, with the count in singular or plural: "with 1
// element", "with 2 elements".
std::string struct_expectation(const SpecKindInfo& info) {
  std::size_t n = info.fields.size();
  return "struct variant CommandErrorSpec::" + std::string(info.name) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

// Borrowed pointers into the JSON object being read; they own nothing, so that object must outlive
// them.
struct Member {
  const std::string* key;
  const Value* value;
};

ReadResult<std::vector<SpecValue>> read_fields_from_members(const SpecKindInfo& info,
                                                            const std::vector<Member>& members) {
  // An empty slot means the field has not been seen, while a slot holding monostate means it was
  // given as null. Keeping these apart lets a repeated null be noticed.
  std::vector<std::optional<SpecValue>> slots(info.fields.size());
  for (const Member& m : members) {
    auto field = std::find_if(info.fields.begin(), info.fields.end(), [&](const SpecFieldInfo& f) {
      return f.name == *m.key || (!f.alias.empty() && f.alias == *m.key);
    });
    if (field == info.fields.end()) continue;  // not a field of this kind: skipped whatever it holds
    auto& slot = slots[static_cast<std::size_t>(field - info.fields.begin())];
    // Reached when a field is given under both its name and its alias: the keys differ, but they
    // resolve to one slot.
    if (slot) return std::unexpected(json::duplicate_field(field->name));
    auto value = read_field_value(*m.value, *field);
    if (!value) return std::unexpected(value.error());
    slot = std::move(*value);
  }
  // Values leave in schema order, whatever order the input had. A missing OptText becomes
  // monostate, and any other missing field is an error.
  std::vector<SpecValue> out;
  out.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i]) {
      out.push_back(std::move(*slots[i]));
    } else if (info.fields[i].type == SpecFieldType::OptText) {
      out.emplace_back(std::monostate{});
    } else {
      return std::unexpected(json::missing_field(info.fields[i].name));
    }
  }
  return out;
}

// Positional form: element i belongs to field i, and `elements` excludes the kind. Nothing may be
// left out here, not even an optional text, which must be given as null. For a kind with two
// fields, one element fails with length 1 and three fail with length 3. Surplus elements are
// reported only after the leading ones have been read, so a bad value among those is the error
// returned.
ReadResult<std::vector<SpecValue>> read_fields_from_elements(const SpecKindInfo& info,
                                                             std::span<const Value> elements) {
  std::vector<SpecValue> out;
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    if (i >= elements.size()) return std::unexpected(json::invalid_length(i, struct_expectation(info)));
    auto value = read_field_value(elements[i], info.fields[i]);
    if (!value) return std::unexpected(value.error());
    out.push_back(std::move(*value));
  }
  if (elements.size() > info.fields.size()) {
    return std::unexpected(json::invalid_length(elements.size(), struct_expectation(info)));
  }
  return out;
}

}  // namespace

// The result of a successful read has one value per schema field, in schema order, so it satisfies
// matches_schema().
json::ReadResult<CommandErrorSpec> CommandErrorSpec::deserialize(const json::Value& value) {
  if (value.is_object()) {
    std::optional<SpecKind> kind;
    // The kind may come after other keys, and the fields cannot be interpreted without it, so the
    // remaining members are held back until the loop is done.
    std::vector<Member> held;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      if (key == "kind") {
        if (kind) return std::unexpected(json::duplicate_field("kind"));
        auto tag = identify_tag(it.value());
        if (!tag) return std::unexpected(tag.error());
        kind = *tag;
      } else {
        held.push_back(Member{&key, &it.value()});
      }
    }
    if (!kind) return std::unexpected(json::missing_field("kind"));
    const SpecKindInfo& info = spec_kind_info(*kind);
    // In object form a kind without fields ignores any other members, while the array form below
    // rejects extra elements.
    if (info.fields.empty()) return CommandErrorSpec(*kind);
    auto fields = read_fields_from_members(info, held);
    if (!fields) return std::unexpected(fields.error());
    return CommandErrorSpec(*kind, std::move(*fields));
  }
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(json::missing_field("kind"));
    auto tag = identify_tag(value[0]);
    if (!tag) return std::unexpected(tag.error());
    const SpecKindInfo& info = spec_kind_info(*tag);
    const auto& array = value.get_ref<const json::Value::array_t&>();
    // The elements after the kind, viewed in place without copying. The emptiness test above
    // guarantees that data() + 1 is a valid start; an array with only the kind gives an empty
    // span.
    std::span<const json::Value> rest(array.data() + 1, array.size() - 1);
    if (info.fields.empty()) {
      if (!rest.empty()) {
        return std::unexpected(
            json::invalid_length(rest.size(), "unit variant CommandErrorSpec::" + std::string(info.name)));
      }
      return CommandErrorSpec(*tag);
    }
    auto fields = read_fields_from_elements(info, rest);
    if (!fields) return std::unexpected(fields.error());
    return CommandErrorSpec(*tag, std::move(*fields));
  }
  return std::unexpected(json::invalid_type(value, "internally tagged enum CommandErrorSpec"));
}

json::ReadResult<CommandErrorSpec> CommandErrorSpec::parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  return deserialize(*value);
}

// -----------------------------------------------------------------------------------------------------
// VoiceReasonSpec in JSON

namespace {
const ReasonRow& reason_info(const VoiceReasonSpec& r) { return reason_row(r.kind()); }
}  // namespace

// Appends one complete object, braces included. The payload accessor is chosen by the table row,
// not by looking at what the reason holds, so the kind and the stored member must agree, as the
// factories arrange.
void write_voice_reason(const VoiceReasonSpec& reason, bool with_failure, std::string& out) {
  const ReasonRow& info = reason_info(reason);
  out += "{\"kind\":";
  json::write_string(out, info.kind);
  if (info.field != ReasonField::None) {
    out += ",";
    json::write_string(out, info.field_name);
    out += ":";
    switch (info.field) {
      case ReasonField::Text: json::write_string(out, reason.text()); break;
      case ReasonField::U32:
      case ReasonField::U16: out += std::to_string(reason.number()); break;
      case ReasonField::Error:
        if (reason.error()) {
          // The wrapped spec gets no "failure" of its own, whatever with_failure says; the flag
          // written below belongs to the outer reason and already follows the wrapped error.
          reason.error()->serialize(out);
        } else {
          out += "null";
        }
        break;
      case ReasonField::None: break;
    }
  }
  if (with_failure) out += reason.is_failure() ? ",\"failure\":true" : ",\"failure\":false";
  out += "}";
}

std::string voice_reason_text(const VoiceReasonSpec& reason, bool with_failure) {
  std::string out;
  write_voice_reason(reason, with_failure, out);
  return out;
}

nlohmann::json voice_reason_value(const VoiceReasonSpec& reason) {
  const ReasonRow& info = reason_info(reason);
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = std::string(info.kind);
  std::string field(info.field_name);
  switch (info.field) {
    case ReasonField::None: break;
    case ReasonField::Text: out[field] = json::to_valid_utf8(reason.text()); break;
    case ReasonField::U32:
    case ReasonField::U16: out[field] = reason.number(); break;
    case ReasonField::Error:
      out[field] = reason.error() ? reason.error()->serialize_value() : nlohmann::json(nullptr);
      break;
  }
  out["failure"] = reason.is_failure();
  return out;
}

// Only the object form is accepted, and the kind only by name. Just "kind" and the row's own field
// are looked up, so a "failure" member is ignored, and text written with or without it reads back
// to the same reason.
json::ReadResult<VoiceReasonSpec> read_voice_reason(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "internally tagged enum VoiceReasonSpec"));
  auto kind_it = value.find("kind");
  if (kind_it == value.end()) return std::unexpected(json::missing_field("kind"));
  if (!kind_it->is_string()) return std::unexpected(json::invalid_type(*kind_it, "variant identifier"));
  const std::string& tag = kind_it->get_ref<const std::string&>();
  auto found = std::find(std::begin(kReasonKinds), std::end(kReasonKinds), tag);
  if (found == std::end(kReasonKinds)) return std::unexpected(json::unknown_variant(tag, kReasonKinds));
  auto kind = static_cast<VoiceReasonSpec::Kind>(found - std::begin(kReasonKinds));
  const ReasonRow& info = kReasonRows[static_cast<std::size_t>(kind)];
  if (info.field == ReasonField::None) return VoiceReasonSpec::unit(kind);

  // Keys are unique (the strict parser refuses repeats), so the field is found at most once.
  auto field_it = value.find(std::string(info.field_name));
  if (field_it == value.end()) return std::unexpected(json::missing_field(info.field_name));
  const json::Value& field = *field_it;
  switch (info.field) {
    case ReasonField::Text:
      if (!field.is_string()) return std::unexpected(json::invalid_type(field, "a string"));
      return VoiceReasonSpec::with_text(kind, field.get<std::string>());
    case ReasonField::U32: {
      auto n = json::read_u32(field);
      if (!n) return std::unexpected(n.error());
      // The factory sets the kind itself, so `kind` is not passed on. This relies on TooLong being
      // the only row of type U32; DownloadStatus and HostError stand in the same relation to U16
      // and Error below.
      return VoiceReasonSpec::too_long(*n);
    }
    case ReasonField::U16: {
      auto n = json::read_u16(field);
      if (!n) return std::unexpected(n.error());
      return VoiceReasonSpec::download_status(*n);
    }
    case ReasonField::Error: {
      // CommandErrorSpec::deserialize() would also take a positional array; this test limits a
      // wrapped error to the object form.
      if (!field.is_object()) return std::unexpected(json::invalid_type(field, "internally tagged enum CommandErrorSpec"));
      auto spec = CommandErrorSpec::deserialize(field);
      if (!spec) return std::unexpected(spec.error());
      return VoiceReasonSpec::host_error(std::move(*spec));
    }
    case ReasonField::None: break;
  }
  return VoiceReasonSpec::unit(kind);
}

json::ReadResult<VoiceReasonSpec> parse_voice_reason(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  return read_voice_reason(*value);
}

// -----------------------------------------------------------------------------------------------------
// VoiceReasonSpec


VoiceReasonSpec VoiceReasonSpec::unit(Kind kind) {
  VoiceReasonSpec r;
  r.kind_ = kind;
  return r;
}

// The kind must be one whose row has a Text field; for others the text would be stored but not
// written.
VoiceReasonSpec VoiceReasonSpec::with_text(Kind kind, std::string text) {
  VoiceReasonSpec r;
  r.kind_ = kind;
  r.text_ = std::move(text);
  return r;
}

VoiceReasonSpec VoiceReasonSpec::too_long(std::uint32_t minutes) {
  VoiceReasonSpec r;
  r.kind_ = Kind::TooLong;
  r.number_ = minutes;
  return r;
}

VoiceReasonSpec VoiceReasonSpec::download_status(std::uint16_t status) {
  VoiceReasonSpec r;
  r.kind_ = Kind::DownloadStatus;
  // Shares number_ with the minutes of TooLong; the kind tells which of the two it is.
  r.number_ = status;
  return r;
}

VoiceReasonSpec VoiceReasonSpec::host_error(CommandErrorSpec error) {
  VoiceReasonSpec r;
  r.kind_ = Kind::HostError;
  r.error_ = Box<CommandErrorSpec>(std::move(error));
  return r;
}


std::string_view VoiceReasonSpec::kind_name() const { return reason_row(kind_).kind; }
std::string_view VoiceReasonSpec::member_name() const { return reason_row(kind_).member; }

// A wrapped error answers with its debug text, and the table message is not used. Otherwise the
// first {...} is replaced by the payload, and the word between the braces is not read: "a {x} b"
// with number_ 90 has its braces at 2 and 4 and gives "a 90 b". A message that has '{' needs a '}'
// after it, and its row needs a payload field.
std::string VoiceReasonSpec::message() const {
  const ReasonRow& row = reason_row(kind_);
  if (row.field == ReasonField::Error) return error_ ? error_->debug() : std::string();
  std::string_view tmpl = row.message;
  std::size_t open = tmpl.find('{');
  if (open == std::string_view::npos) return std::string(tmpl);
  std::size_t close = tmpl.find('}', open);
  std::string value = row.field == ReasonField::Text ? text_ : std::to_string(number_);
  return std::string(tmpl.substr(0, open)) + value + std::string(tmpl.substr(close + 1));
}

// An empty error box counts as a refusal (false).
bool VoiceReasonSpec::is_failure() const {
  if (kind_ == Kind::HostError) return error_ && error_->is_failure();
  return reason_row(kind_).fault;
}

// Follows the layout of CommandErrorSpec::debug(): the member name alone, or "Member { field:
// value }", with text quoted and numbers bare. A wrapped error is expanded in place.
std::string VoiceReasonSpec::debug() const {
  const ReasonRow& row = reason_row(kind_);
  std::string out(row.member);
  switch (row.field) {
    case ReasonField::None: return out;
    case ReasonField::Text: return out + " { " + std::string(row.field_name) + ": " + debug_quote(text_) + " }";
    case ReasonField::U32:
    case ReasonField::U16: return out + " { " + std::string(row.field_name) + ": " + std::to_string(number_) + " }";
    case ReasonField::Error:
      return out + " { error: " + (error_ ? error_->debug() : std::string()) + " }";
  }
  return out;
}

bool operator==(const VoiceReasonSpec& a, const VoiceReasonSpec& b) {
  return a.kind_ == b.kind_ && a.text_ == b.text_ && a.number_ == b.number_ && a.error_ == b.error_;
}

}  // namespace tovel
