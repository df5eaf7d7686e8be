#include "features/sync/client/batch/batch_response.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "components/sync_protocol/relay_text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovel::sync::batch {
namespace {

using json::ReadError;
using json::ReadErrorKind;

constexpr std::size_t kMaxDepth = 128;

class Parser;
class BytesFrame;

// Takes one JSON value into the place it was made for. A value of a type the place does not take
// refuses the whole body.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual bool null(Parser& p);
  virtual bool boolean(Parser& p, bool value);
  virtual bool number(Parser& p, std::uint64_t value);
  virtual bool negative(Parser& p, std::int64_t value);
  virtual bool fraction(Parser& p, const std::string& text);
  virtual bool string(Parser& p, std::string& value);
  virtual bool begin_object(Parser& p);
  virtual bool begin_array(Parser& p);
};

// An open object or array: where its values go, and the checks when it closes.
class Frame {
 public:
  virtual ~Frame() = default;
  virtual bool key(Parser& p, std::string& name);
  virtual Reader* value(Parser& p) = 0;
  virtual bool end(Parser& p) = 0;
  // The reader of every value of a byte list, which takes them without asking the frame each time.
  virtual BytesFrame* byte_reader() { return nullptr; }
};

// The event handler nlohmann's parser drives.
class Parser {
 public:
  explicit Parser(Reader& root) : root_(&root) {}

  bool fail(ReadErrorKind kind, std::string message) {
    if (!error_) error_ = ReadError{kind, std::move(message)};
    return false;
  }
  bool wrong_type(std::string_view got, std::string_view expected) {
    return fail(ReadErrorKind::InvalidType,
                "invalid type: " + std::string(got) + ", expected " + std::string(expected));
  }
  bool push(std::unique_ptr<Frame> frame) {
    if (stack_.size() >= kMaxDepth) return fail(ReadErrorKind::TooDeep, "nesting too deep");
    Frame* open = frame.get();
    stack_.push_back({open, std::move(frame)});
    return true;
  }
  // A frame its reader keeps and opens again for each value it reads, rather than one made per value.
  bool push(Frame& frame) {
    if (stack_.size() >= kMaxDepth) return fail(ReadErrorKind::TooDeep, "nesting too deep");
    stack_.push_back({&frame, nullptr});
    return true;
  }
  std::optional<ReadError> take_error() { return std::move(error_); }
  BytesFrame* byte_reader() { return stack_.empty() ? nullptr : stack_.back().frame->byte_reader(); }

  // nlohmann's SAX interface.
  bool null() {
    Reader* r = next();
    return r && r->null(*this);
  }
  bool boolean(bool v) {
    Reader* r = next();
    return r && r->boolean(*this, v);
  }
  // The parser gives a signed integer only for text that starts with a minus sign: "-0" is zero,
  // as the strict reader takes it.
  bool number_integer(std::int64_t v) {
    Reader* r = next();
    if (!r) return false;
    return v == 0 ? r->number(*this, 0) : r->negative(*this, v);
  }
  bool number_unsigned(std::uint64_t v) {
    Reader* r = next();
    return r && r->number(*this, v);
  }
  bool number_float(double, const std::string& text) {
    Reader* r = next();
    return r && r->fraction(*this, text);
  }
  bool string(std::string& v) {
    Reader* r = next();
    return r && r->string(*this, v);
  }
  bool binary(std::vector<std::uint8_t>&) { return fail(ReadErrorKind::Syntax, "binary value"); }
  bool start_object(std::size_t) {
    Reader* r = next();
    return r && r->begin_object(*this);
  }
  bool key(std::string& name) { return stack_.back().frame->key(*this, name); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    Reader* r = next();
    return r && r->begin_array(*this);
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& e) {
    return fail(ReadErrorKind::Syntax, std::string(e.what()) + " near `" + token.substr(0, 32) + "`");
  }

 private:
  Reader* next() {
    if (stack_.empty()) return std::exchange(root_, nullptr);
    return stack_.back().frame->value(*this);
  }
  bool close() {
    const bool ok = stack_.back().frame->end(*this);
    stack_.pop_back();
    return ok;
  }

  struct Open {
    Frame* frame;
    std::unique_ptr<Frame> owned;  // none for a frame its reader keeps
  };
  Reader* root_;
  std::vector<Open> stack_;
  std::optional<ReadError> error_;
};

bool Reader::null(Parser& p) { return p.wrong_type("null", "a value"); }
bool Reader::boolean(Parser& p, bool v) { return p.wrong_type(v ? "boolean `true`" : "boolean `false`", "a value"); }
bool Reader::number(Parser& p, std::uint64_t v) { return p.wrong_type("integer `" + std::to_string(v) + "`", "a value"); }
bool Reader::negative(Parser& p, std::int64_t v) {
  return p.fail(ReadErrorKind::InvalidValue, "invalid value: integer `" + std::to_string(v) + "`, expected u64");
}
bool Reader::fraction(Parser& p, const std::string& text) { return p.wrong_type("floating point `" + text + "`", "u64"); }
bool Reader::string(Parser& p, std::string&) { return p.wrong_type("string", "a value"); }
bool Reader::begin_object(Parser& p) { return p.wrong_type("map", "a value"); }
bool Reader::begin_array(Parser& p) { return p.wrong_type("sequence", "a value"); }
bool Frame::key(Parser& p, std::string&) { return p.fail(ReadErrorKind::Syntax, "a key inside a sequence"); }

using ReaderPtr = std::unique_ptr<Reader>;

// ---- Skipping what the reader does not know (still refusing repeated keys inside it) ----

class SkipFrame final : public Frame, public Reader {
 public:
  bool key(Parser& p, std::string& name) override {
    for (const auto& seen : keys_)
      if (seen == name) return p.fail(ReadErrorKind::DuplicateField, "duplicate field `" + name + "`");
    keys_.push_back(name);
    return true;
  }
  Reader* value(Parser&) override { return this; }
  bool end(Parser&) override { return true; }
  bool null(Parser&) override { return true; }
  bool boolean(Parser&, bool) override { return true; }
  bool number(Parser&, std::uint64_t) override { return true; }
  bool negative(Parser&, std::int64_t) override { return true; }
  bool fraction(Parser&, const std::string&) override { return true; }
  bool string(Parser&, std::string&) override { return true; }
  bool begin_object(Parser& p) override { return p.push(std::make_unique<SkipFrame>()); }
  bool begin_array(Parser& p) override { return p.push(std::make_unique<SkipFrame>()); }

 private:
  std::vector<std::string> keys_;
};

class SkipReader final : public Reader {
 public:
  bool null(Parser&) override { return true; }
  bool boolean(Parser&, bool) override { return true; }
  bool number(Parser&, std::uint64_t) override { return true; }
  bool negative(Parser&, std::int64_t) override { return true; }
  bool fraction(Parser&, const std::string&) override { return true; }
  bool string(Parser&, std::string&) override { return true; }
  bool begin_object(Parser& p) override { return p.push(std::make_unique<SkipFrame>()); }
  bool begin_array(Parser& p) override { return p.push(std::make_unique<SkipFrame>()); }
};

// ---- Scalars ----

class U64Reader final : public Reader {
 public:
  explicit U64Reader(std::uint64_t& out) : out_(out) {}
  bool number(Parser&, std::uint64_t v) override {
    out_ = v;
    return true;
  }

 private:
  std::uint64_t& out_;
};

class BoolReader final : public Reader {
 public:
  explicit BoolReader(bool& out) : out_(out) {}
  bool boolean(Parser&, bool v) override {
    out_ = v;
    return true;
  }

 private:
  bool& out_;
};

class TextReader final : public Reader {
 public:
  TextReader(std::string& out, bool cut) : out_(out), cut_(cut) {}
  bool string(Parser&, std::string& v) override {
    out_ = cut_ ? sync_protocol::truncate_utf8_256(v) : std::move(v);
    return true;
  }

 private:
  std::string& out_;
  bool cut_;
};

// ---- Byte strings: free length, or exactly N ----

class BytesFrame final : public Frame, public Reader {
 public:
  BytesFrame(std::span<std::uint8_t> fixed, std::vector<std::uint8_t>* grow) : fixed_(fixed), grow_(grow) {}
  void restart() { count_ = 0; }
  Reader* value(Parser&) override { return this; }
  BytesFrame* byte_reader() override { return this; }
  // How many more values the list takes before a fixed one is full.
  std::size_t room() const { return grow_ ? std::numeric_limits<std::size_t>::max() : fixed_.size() - count_; }
  // Bytes already known to be in range, no more than room().
  void take_run(const std::uint8_t* data, std::size_t n) {
    if (grow_) {
      grow_->insert(grow_->end(), data, data + n);
      return;
    }
    std::memcpy(fixed_.data() + count_, data, n);
    count_ += n;
  }
  // A byte already known to be in range; false when a fixed list is full, left to number() to refuse.
  bool take_plain(std::uint8_t b) {
    if (grow_) {
      grow_->push_back(b);
      return true;
    }
    if (count_ == fixed_.size()) return false;
    fixed_[count_++] = b;
    return true;
  }
  bool number(Parser& p, std::uint64_t v) override {
    if (v > 255) return p.fail(ReadErrorKind::InvalidValue, "invalid value: integer `" + std::to_string(v) + "`, expected a byte");
    if (grow_) {
      grow_->push_back(static_cast<std::uint8_t>(v));
      return true;
    }
    if (count_ == fixed_.size()) return too_long(p);
    fixed_[count_++] = static_cast<std::uint8_t>(v);
    return true;
  }
  bool null(Parser& p) override { return p.wrong_type("null", "a byte"); }
  bool end(Parser& p) override {
    if (grow_ || count_ == fixed_.size()) return true;
    return p.fail(ReadErrorKind::InvalidLength, "invalid length " + std::to_string(count_) + ", expected " +
                                                    std::to_string(fixed_.size()) + " bytes");
  }

 private:
  bool too_long(Parser& p) {
    return p.fail(ReadErrorKind::InvalidLength, "invalid length, expected " + std::to_string(fixed_.size()) + " bytes");
  }
  std::span<std::uint8_t> fixed_;
  std::vector<std::uint8_t>* grow_;
  std::size_t count_ = 0;
};

class BytesReader final : public Reader {
 public:
  BytesReader(std::span<std::uint8_t> fixed, std::vector<std::uint8_t>* grow) : frame_(fixed, grow), grow_(grow) {}
  bool begin_array(Parser& p) override {
    if (grow_) grow_->clear();
    frame_.restart();
    return p.push(frame_);
  }

 private:
  BytesFrame frame_;
  std::vector<std::uint8_t>* grow_;
};

// ---- The one overload set: the reader of each type ----

ReaderPtr reader_for(std::uint64_t& out) { return std::make_unique<U64Reader>(out); }
ReaderPtr reader_for(bool& out) { return std::make_unique<BoolReader>(out); }
ReaderPtr reader_for(std::string& out) { return std::make_unique<TextReader>(out, false); }
ReaderPtr reader_for(std::vector<std::uint8_t>& out) { return std::make_unique<BytesReader>(std::span<std::uint8_t>(), &out); }
template <std::size_t N>
ReaderPtr reader_for(std::array<std::uint8_t, N>& out) {
  return std::make_unique<BytesReader>(std::span<std::uint8_t>(out), nullptr);
}
ReaderPtr reader_for(VersionVector& out);
ReaderPtr reader_for(HistoryCoordinate& out);
ReaderPtr reader_for(HistoryRow& out);
ReaderPtr reader_for(HistoryWriteOutcome& out);
ReaderPtr reader_for(HistoryWriteResult& out);
ReaderPtr reader_for(HistoryDeleteOutcome& out);
ReaderPtr reader_for(HistoryResponse& out);
ReaderPtr reader_for(AssetRevision& out);
ReaderPtr reader_for(AssetBlobRef& out);
ReaderPtr reader_for(KeptSlot& out);
ReaderPtr reader_for(AssetRecord& out);
ReaderPtr reader_for(AssetWriteOutcome& out);
ReaderPtr reader_for(AssetWriteResult& out);
ReaderPtr reader_for(AssetResponse& out);
ReaderPtr reader_for(BatchVerdict& out);
ReaderPtr reader_for(RefusalReason& out);
ReaderPtr reader_for(SnapshotUploadOutcome& out);
ReaderPtr reader_for(StoreOutcome& out);
ReaderPtr reader_for(PartCommitOutcome& out);
ReaderPtr reader_for(BlobKind& out);
ReaderPtr reader_for(BlobRef& out);
ReaderPtr reader_for(UploadOutcome& out);
ReaderPtr reader_for(DescentResult& out);
ReaderPtr reader_for(SummaryEntry& out);
ReaderPtr reader_for(Summary& out);
ReaderPtr reader_for(PageCursor& out);
ReaderPtr reader_for(Envelope& out);
ReaderPtr reader_for(PageResult& out);
ReaderPtr reader_for(ChangedPage& out);
ReaderPtr reader_for(SnapshotGaps& out);
ReaderPtr reader_for(BatchResponse& out);
ReaderPtr reader_for(BlobStoreEntry& out);

// None for null; otherwise the value's own reader over a fresh value.
template <class T>
class OptionalReader final : public Reader {
 public:
  explicit OptionalReader(std::optional<T>& out) : out_(out) {}
  bool null(Parser&) override {
    out_.reset();
    return true;
  }
  bool boolean(Parser& p, bool v) override { return inner().boolean(p, v); }
  bool number(Parser& p, std::uint64_t v) override { return inner().number(p, v); }
  bool string(Parser& p, std::string& v) override { return inner().string(p, v); }
  bool begin_object(Parser& p) override { return inner().begin_object(p); }
  bool begin_array(Parser& p) override { return inner().begin_array(p); }

 private:
  Reader& inner() {
    out_.emplace();
    inner_ = reader_for(*out_);
    return *inner_;
  }
  std::optional<T>& out_;
  ReaderPtr inner_;
};
template <class T>
ReaderPtr reader_for(std::optional<T>& out) {
  return std::make_unique<OptionalReader<T>>(out);
}

// The reader of a list's next element: a fresh one, unless the type's reader moves to the next.
template <class T>
void element_reader(ReaderPtr& reader, T& out) {
  reader = reader_for(out);
}
void element_reader(ReaderPtr& reader, Envelope& out);

template <class T>
class ListFrame final : public Frame {
 public:
  explicit ListFrame(std::vector<T>& out) : out_(out) {}
  Reader* value(Parser&) override {
    out_.emplace_back();
    element_reader(element_, out_.back());
    return element_.get();
  }
  bool end(Parser&) override { return true; }

 private:
  std::vector<T>& out_;
  ReaderPtr element_;
};
template <class T>
class ListReader final : public Reader {
 public:
  explicit ListReader(std::vector<T>& out) : out_(out) {}
  bool begin_array(Parser& p) override {
    out_.clear();
    return p.push(std::make_unique<ListFrame<T>>(out_));
  }

 private:
  std::vector<T>& out_;
};
template <class T>
ReaderPtr reader_for(std::vector<T>& out) {
  return std::make_unique<ListReader<T>>(out);
}

// An object keyed by decimal actor ids. A version vector keeps a repeated actor's later value; the
// other maps refuse a repeat, as the rest of the body does.
template <class V>
class ActorMapFrame final : public Frame {
 public:
  ActorMapFrame(std::map<std::uint64_t, V>& out, bool repeats) : out_(out), repeats_(repeats) {}
  bool key(Parser& p, std::string& name) override {
    std::uint64_t actor = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), actor);
    if (name.empty() || ec != std::errc{} || end != name.data() + name.size()) {
      return p.fail(ReadErrorKind::InvalidValue, "invalid value: `" + name + "`, expected a decimal actor id");
    }
    if (!repeats_) {
      for (const auto& seen : names_)
        if (seen == name) return p.fail(ReadErrorKind::DuplicateField, "duplicate field `" + name + "`");
      names_.push_back(name);
    }
    current_ = reader_for(out_[actor]);
    return true;
  }
  Reader* value(Parser&) override { return current_.get(); }
  bool end(Parser&) override { return true; }

 private:
  std::map<std::uint64_t, V>& out_;
  bool repeats_;
  std::vector<std::string> names_;
  ReaderPtr current_;
};
template <class V>
class ActorMapReader final : public Reader {
 public:
  ActorMapReader(std::map<std::uint64_t, V>& out, bool repeats) : out_(out), repeats_(repeats) {}
  bool begin_object(Parser& p) override {
    out_.clear();
    return p.push(std::make_unique<ActorMapFrame<V>>(out_, repeats_));
  }

 private:
  std::map<std::uint64_t, V>& out_;
  bool repeats_;
};

ReaderPtr reader_for(VersionVector& out) {
  return std::make_unique<ActorMapReader<std::uint64_t>>(out.entries(), true);
}

// ---- Records: an object of named members, or the array of their values in order ----

struct Field {
  std::string_view name;
  bool required = false;
  ReaderPtr read;
};
using Fields = std::vector<Field>;

// An object of named members, or the array of their values in order. Which members there are is the
// subclass's: a list of fields made for the value, or members the reader keeps.
class RecordFrame : public Frame {
 public:
  bool key(Parser& p, std::string& name) override {
    const std::size_t members = count();
    // Members mostly come in the order they are declared: the one after the last named is tried first.
    for (std::size_t tried = 0; tried < members; ++tried) {
      const std::size_t i = (after_ + tried) % members;
      if (member_name(i) != name) continue;
      if (seen_ & (1u << i)) return p.fail(ReadErrorKind::DuplicateField, "duplicate field `" + name + "`");
      seen_ |= 1u << i;
      after_ = i + 1;
      current_ = member_reader(i);
      return true;
    }
    for (const auto& other : unknown_)
      if (other == name) return p.fail(ReadErrorKind::DuplicateField, "duplicate field `" + name + "`");
    unknown_.push_back(name);
    current_ = &skip_;
    return true;
  }
  Reader* value(Parser& p) override {
    if (!positional_) return current_;
    if (index_ == count()) {
      p.fail(ReadErrorKind::InvalidLength, "invalid length, expected at most " + std::to_string(count()));
      return nullptr;
    }
    seen_ |= 1u << index_;
    return member_reader(index_++);
  }
  bool end(Parser& p) override {
    for (std::size_t i = 0; i < count(); ++i) {
      if (!member_required(i) || (seen_ & (1u << i))) continue;
      if (positional_) {
        return p.fail(ReadErrorKind::InvalidLength,
                      "invalid length " + std::to_string(index_) + ", expected at least " + std::to_string(i + 1));
      }
      return p.fail(ReadErrorKind::MissingField, "missing field `" + std::string(member_name(i)) + "`");
    }
    return true;
  }

 protected:
  explicit RecordFrame(bool positional) : positional_(positional) {}
  // Ready for the next value, the frame being kept by its reader.
  void restart(bool positional) {
    positional_ = positional;
    seen_ = 0;
    index_ = 0;
    after_ = 0;
    current_ = nullptr;
    unknown_.clear();
  }

 private:
  virtual std::size_t count() const = 0;
  virtual std::string_view member_name(std::size_t i) const = 0;
  virtual bool member_required(std::size_t i) const = 0;
  virtual Reader* member_reader(std::size_t i) = 0;

  bool positional_;
  std::uint32_t seen_ = 0;
  std::size_t index_ = 0;
  std::size_t after_ = 0;  // the member after the one named last
  Reader* current_ = nullptr;
  SkipReader skip_;
  std::vector<std::string> unknown_;
};

class FieldsFrame final : public RecordFrame {
 public:
  FieldsFrame(Fields fields, bool positional) : RecordFrame(positional), fields_(std::move(fields)) {}

 private:
  std::size_t count() const override { return fields_.size(); }
  std::string_view member_name(std::size_t i) const override { return fields_[i].name; }
  bool member_required(std::size_t i) const override { return fields_[i].required; }
  Reader* member_reader(std::size_t i) override { return fields_[i].read.get(); }

  Fields fields_;
};

// `fields` names the members of one value of T; `array_only` for tuples that have no object form.
template <class T>
class RecordReader final : public Reader {
 public:
  using Describe = Fields (*)(T&);
  RecordReader(T& out, Describe describe, bool array_only = false)
      : out_(out), describe_(describe), array_only_(array_only) {}
  bool begin_object(Parser& p) override {
    if (array_only_) return p.wrong_type("map", "a sequence");
    return p.push(std::make_unique<FieldsFrame>(describe_(out_), false));
  }
  bool begin_array(Parser& p) override { return p.push(std::make_unique<FieldsFrame>(describe_(out_), true)); }

 private:
  T& out_;
  Describe describe_;
  bool array_only_;
};

template <class T>
Field required(std::string_view name, T& place) {
  return {name, true, reader_for(place)};
}
template <class T>
Field optional(std::string_view name, T& place) {
  return {name, false, reader_for(place)};
}
template <class... F>
Fields fields(F&&... each) {
  Fields out;
  out.reserve(sizeof...(each));
  (out.push_back(std::forward<F>(each)), ...);
  return out;
}

Field cut_text(std::string_view name, std::string& place, bool is_required) {
  return {name, is_required, std::make_unique<TextReader>(place, true)};
}

// ---- Enumerations: "name" or {"name":null}; a value with members: {"name":{…}} ----

class TaggedFrame final : public Frame {
 public:
  using Pick = std::function<Reader*(Parser&, std::string&)>;
  explicit TaggedFrame(Pick pick) : pick_(std::move(pick)) {}
  bool key(Parser& p, std::string& name) override {
    if (current_ || done_) return p.wrong_type("map of several names", "a map of one name");
    current_ = pick_(p, name);
    return current_ != nullptr;
  }
  Reader* value(Parser&) override {
    done_ = true;
    return std::exchange(current_, nullptr);
  }
  bool end(Parser& p) override {
    if (!done_) return p.wrong_type("empty map", "a map of one name");
    return true;
  }

 private:
  Pick pick_;
  Reader* current_ = nullptr;
  bool done_ = false;
};

class NullOnly final : public Reader {
 public:
  bool null(Parser&) override { return true; }
};

template <class E>
struct Names {
  std::span<const std::string_view> names;
  E* out;

  bool unknown(Parser& p, const std::string& name) const {
    std::string expected;
    for (const auto n : names) expected += (expected.empty() ? "`" : ", `") + std::string(n) + "`";
    return p.fail(ReadErrorKind::UnknownVariant, "unknown variant `" + name + "`, expected one of " + expected);
  }
  bool set(Parser& p, const std::string& name) const {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        *out = static_cast<E>(i);
        return true;
      }
    }
    return unknown(p, name);
  }
};

template <class E>
class EnumReader final : public Reader {
 public:
  EnumReader(E& out, std::span<const std::string_view> names) : names_{names, &out} {}
  bool string(Parser& p, std::string& v) override { return names_.set(p, v); }
  bool begin_object(Parser& p) override {
    return p.push(std::make_unique<TaggedFrame>([this](Parser& parser, std::string& name) -> Reader* {
      if (!names_.set(parser, name)) return nullptr;
      return &null_;
    }));
  }

 private:
  Names<E> names_;
  NullOnly null_;
};
template <class E, std::size_t N>
ReaderPtr enum_reader(E& out, const std::array<std::string_view, N>& names) {
  return std::make_unique<EnumReader<E>>(out, names);
}

constexpr std::array<std::string_view, 7> kHistoryWriteOutcomes{"stored",   "refused", "missing_blob", "quota",
                                                                "capped",   "deferred", "other"};
constexpr std::array<std::string_view, 3> kAssetWriteOutcomes{"stored", "stale", "refused"};
constexpr std::array<std::string_view, 6> kVerdicts{"ok",      "cursor_over_advanced", "foreign_vault",
                                                    "push_withheld", "refused",     "write_refused"};
constexpr std::array<std::string_view, 5> kRefusalReasons{"equivocation", "gap", "quota", "mismatch", "other"};
constexpr std::array<std::string_view, 2> kSnapshotUploadOutcomes{"ok", "refused"};
constexpr std::array<std::string_view, 3> kStoreOutcomes{"stored", "superseded", "refused"};
constexpr std::array<std::string_view, 6> kPartCommitOutcomes{"committed", "missing_parts", "hash_mismatch",
                                                              "refused",   "superseded",    "replayed"};
constexpr std::array<std::string_view, 2> kBlobKinds{"snapshot", "compaction"};
constexpr std::array<std::string_view, 4> kFrameKinds{"Op", "Snapshot", "Register", "Compaction"};

ReaderPtr reader_for(HistoryWriteOutcome& out) { return enum_reader(out, kHistoryWriteOutcomes); }
ReaderPtr reader_for(AssetWriteOutcome& out) { return enum_reader(out, kAssetWriteOutcomes); }
ReaderPtr reader_for(BatchVerdict& out) { return enum_reader(out, kVerdicts); }
ReaderPtr reader_for(RefusalReason& out) { return enum_reader(out, kRefusalReasons); }
ReaderPtr reader_for(SnapshotUploadOutcome& out) { return enum_reader(out, kSnapshotUploadOutcomes); }
ReaderPtr reader_for(StoreOutcome& out) { return enum_reader(out, kStoreOutcomes); }
ReaderPtr reader_for(PartCommitOutcome& out) { return enum_reader(out, kPartCommitOutcomes); }
ReaderPtr reader_for(BlobKind& out) { return enum_reader(out, kBlobKinds); }

// ---- The history plane ----

ReaderPtr reader_for(HistoryCoordinate& out) {
  return std::make_unique<RecordReader<HistoryCoordinate>>(out, [](HistoryCoordinate& c) {
    return fields(required("actor", c.actor),
                  required("seq", c.seq));
  });
}

ReaderPtr reader_for(HistoryRow& out) {
  return std::make_unique<RecordReader<HistoryRow>>(out, [](HistoryRow& r) {
    return fields(required("actor", r.actor),
                  required("seq", r.seq),
                  optional("blob", r.blob),
                  required("nonce", r.nonce),
                  required("ciphertext", r.ciphertext));
  });
}

class CutTextOption final : public Reader {
 public:
  explicit CutTextOption(std::optional<std::string>& out) : out_(out) {}
  bool null(Parser&) override {
    out_.reset();
    return true;
  }
  bool string(Parser&, std::string& v) override {
    out_ = sync_protocol::truncate_utf8_256(v);
    return true;
  }

 private:
  std::optional<std::string>& out_;
};

ReaderPtr reader_for(HistoryWriteResult& out) {
  return std::make_unique<RecordReader<HistoryWriteResult>>(out, [](HistoryWriteResult& r) {
    return fields(required("actor", r.actor),
                  required("seq", r.seq),
                  required("outcome", r.outcome),
                  Field{"sentence", false, std::make_unique<CutTextOption>(r.sentence)});
  });
}

// "applied", "deferred" (or with null), {"other":{"sentence":…}}.
class DeleteOutcomeReader final : public Reader {
 public:
  explicit DeleteOutcomeReader(HistoryDeleteOutcome& out) : out_(out) {}
  bool string(Parser& p, std::string& v) override {
    if (v == "applied" || v == "deferred") return set_unit(v);
    if (v == "other") return p.wrong_type("unit variant `other`", "a map of `other` to its members");
    return Names<HistoryDeleteOutcome::Kind>{kNames, nullptr}.unknown(p, v);
  }
  bool begin_object(Parser& p) override {
    return p.push(std::make_unique<TaggedFrame>([this](Parser& parser, std::string& name) -> Reader* {
      if (name == "applied" || name == "deferred") {
        set_unit(name);
        return &null_;
      }
      if (name != "other") {
        Names<HistoryDeleteOutcome::Kind>{kNames, nullptr}.unknown(parser, name);
        return nullptr;
      }
      out_.kind = HistoryDeleteOutcome::Kind::Other;
      other_ = std::make_unique<RecordReader<HistoryDeleteOutcome>>(out_, [](HistoryDeleteOutcome& o) {
        return fields(cut_text("sentence", o.sentence, true));
      });
      return other_.get();
    }));
  }

 private:
  static constexpr std::array<std::string_view, 3> kNames{"applied", "deferred", "other"};
  bool set_unit(const std::string& v) {
    out_.kind = v == "applied" ? HistoryDeleteOutcome::Kind::Applied : HistoryDeleteOutcome::Kind::Deferred;
    return true;
  }
  HistoryDeleteOutcome& out_;
  NullOnly null_;
  ReaderPtr other_;
};
ReaderPtr reader_for(HistoryDeleteOutcome& out) { return std::make_unique<DeleteOutcomeReader>(out); }

ReaderPtr reader_for(HistoryResponse& out) {
  return std::make_unique<RecordReader<HistoryResponse>>(out, [](HistoryResponse& h) {
    return fields(optional("records", h.records),
                  optional("through", h.through),
                  optional("capture", h.capture),
                  optional("next", h.next),
                  optional("writes", h.writes),
                  optional("deletes", h.deletes),
                  optional("keys", h.keys),
                  optional("cut", h.cut));
  });
}

// ---- The asset plane ----

ReaderPtr reader_for(AssetRevision& out) {
  return std::make_unique<RecordReader<AssetRevision>>(out, [](AssetRevision& r) {
    return fields(required("counter", r.counter),
                  required("actor", r.actor));
  });
}

ReaderPtr reader_for(AssetBlobRef& out) {
  return std::make_unique<RecordReader<AssetBlobRef>>(out, [](AssetBlobRef& b) {
    return fields(required("seal", b.seal),
                  required("total_len", b.total_len),
                  required("nonce", b.nonce));
  });
}

ReaderPtr reader_for(KeptSlot& out) {
  return std::make_unique<RecordReader<KeptSlot>>(out, [](KeptSlot& k) {
    return fields(required("revision", k.revision),
                  required("blob", k.blob));
  });
}

ReaderPtr reader_for(AssetRecord& out) {
  return std::make_unique<RecordReader<AssetRecord>>(out, [](AssetRecord& r) {
    return fields(required("asset", r.asset),
                  required("revision", r.revision),
                  required("nonce", r.nonce),
                  required("ciphertext", r.ciphertext),
                  optional("blob", r.blob),
                  optional("kept", r.kept));
  });
}

ReaderPtr reader_for(AssetWriteResult& out) {
  return std::make_unique<RecordReader<AssetWriteResult>>(out, [](AssetWriteResult& r) {
    return fields(required("asset", r.asset),
                  required("outcome", r.outcome));
  });
}

ReaderPtr reader_for(AssetResponse& out) {
  return std::make_unique<RecordReader<AssetResponse>>(out, [](AssetResponse& a) {
    return fields(optional("records", a.records),
                  optional("through", a.through),
                  optional("capture", a.capture),
                  optional("next", a.next),
                  optional("writes", a.writes));
  });
}

// ---- The page side ----

ReaderPtr reader_for(BlobRef& out) {
  return std::make_unique<RecordReader<BlobRef>>(out, [](BlobRef& b) {
    return fields(required("kind", b.kind),
                  required("seal", b.blob),
                  required("total_len", b.total_length),
                  optional("cut", b.cut),
                  required("nonce", b.nonce));
  });
}

// "ok" or {"ok":null}; {"refused":{"reason":…}}; {"straggler":{"compaction_ref":…}}.
class UploadOutcomeReader final : public Reader {
 public:
  explicit UploadOutcomeReader(UploadOutcome& out) : out_(out) {}
  bool string(Parser& p, std::string& v) override {
    if (v == "ok") {
      out_ = UploadOutcome{};
      return true;
    }
    if (v == "refused" || v == "straggler") return p.wrong_type("unit variant `" + v + "`", "a map of one name to its members");
    return Names<UploadOutcome::Kind>{kNames, nullptr}.unknown(p, v);
  }
  bool begin_object(Parser& p) override {
    return p.push(std::make_unique<TaggedFrame>([this](Parser& parser, std::string& name) -> Reader* {
      out_ = UploadOutcome{};
      if (name == "ok") return &null_;
      if (name == "refused") {
        out_.kind = UploadOutcome::Kind::Refused;
        members_ = std::make_unique<RecordReader<UploadOutcome>>(out_, [](UploadOutcome& o) {
          return fields(required("reason", o.reason));
        });
        return members_.get();
      }
      if (name == "straggler") {
        out_.kind = UploadOutcome::Kind::Straggler;
        members_ = std::make_unique<RecordReader<UploadOutcome>>(out_, [](UploadOutcome& o) {
          return fields(optional("compaction_ref", o.compaction_ref));
        });
        return members_.get();
      }
      Names<UploadOutcome::Kind>{kNames, nullptr}.unknown(parser, name);
      return nullptr;
    }));
  }

 private:
  static constexpr std::array<std::string_view, 3> kNames{"ok", "refused", "straggler"};
  UploadOutcome& out_;
  NullOnly null_;
  ReaderPtr members_;
};
ReaderPtr reader_for(UploadOutcome& out) { return std::make_unique<UploadOutcomeReader>(out); }

ReaderPtr reader_for(DescentResult& out) {
  return std::make_unique<RecordReader<DescentResult>>(out, [](DescentResult& d) {
    return fields(Field{"leaves", true, std::make_unique<ActorMapReader<std::vector<Hash>>>(d.leaves, false)},
                  optional("bases", d.bases));
  });
}

ReaderPtr reader_for(SummaryEntry& out) {
  return std::make_unique<RecordReader<SummaryEntry>>(
      out,
      [](SummaryEntry& e) {
        return fields(required("0", e.first),
                      required("1", e.second),
                      required("2", e.digest));
      },
      true);
}

ReaderPtr reader_for(Summary& out) {
  return std::make_unique<RecordReader<Summary>>(out, [](Summary& s) {
    return fields(Field{"actors", true, std::make_unique<ActorMapReader<SummaryEntry>>(s.actors, false)});
  });
}

ReaderPtr reader_for(PageCursor& out) {
  return std::make_unique<RecordReader<PageCursor>>(out, [](PageCursor& c) {
    return fields(required("actor", c.actor),
                  required("seq", c.seq));
  });
}

// Served frames are most of a poll's answer, tens of thousands of them: their reader keeps its
// members' readers and its own frame, and a list's one reader moves from frame to frame, so that a
// frame costs no field list, readers or frames of its own.
class EnvelopeReader final : public Reader, public RecordFrame {
 public:
  explicit EnvelopeReader(Envelope& out) : RecordFrame(false) { bind(out); }
  void bind(Envelope& out) { members_.emplace(out); }
  bool begin_object(Parser& p) override {
    restart(false);
    return p.push(static_cast<Frame&>(*this));
  }
  bool begin_array(Parser& p) override {
    restart(true);
    return p.push(static_cast<Frame&>(*this));
  }

 private:
  static constexpr std::array<std::string_view, 7> kNames{"vault", "page",  "actor",     "seq",
                                                          "kind",  "nonce", "ciphertext"};
  struct Members {
    explicit Members(Envelope& e)
        : vault(e.vault, nullptr),
          page(e.page, nullptr),
          actor(e.actor),
          seq(e.seq),
          kind(e.kind, kFrameKinds),
          nonce(e.nonce, nullptr),
          ciphertext({}, &e.ciphertext) {}
    BytesReader vault;
    BytesReader page;
    U64Reader actor;
    U64Reader seq;
    EnumReader<sync_protocol::FrameKind> kind;
    BytesReader nonce;
    BytesReader ciphertext;
  };
  std::size_t count() const override { return kNames.size(); }
  std::string_view member_name(std::size_t i) const override { return kNames[i]; }
  bool member_required(std::size_t) const override { return true; }
  Reader* member_reader(std::size_t i) override {
    Members& m = *members_;
    Reader* const readers[] = {&m.vault, &m.page, &m.actor, &m.seq, &m.kind, &m.nonce, &m.ciphertext};
    return readers[i];
  }

  std::optional<Members> members_;
};

ReaderPtr reader_for(Envelope& out) { return std::make_unique<EnvelopeReader>(out); }

void element_reader(ReaderPtr& reader, Envelope& out) {
  if (auto* envelopes = dynamic_cast<EnvelopeReader*>(reader.get())) {
    envelopes->bind(out);
    return;
  }
  reader = reader_for(out);
}

ReaderPtr reader_for(PageResult& out) {
  return std::make_unique<RecordReader<PageResult>>(out, [](PageResult& r) {
    return fields(required("page", r.page),
                  optional("report_acked", r.report_acked),
                  optional("upload", r.upload),
                  optional("snapshot_upload", r.snapshot_upload),
                  optional("compaction", r.compaction),
                  optional("part_commit", r.part_commit),
                  optional("compaction_ref", r.compaction_ref),
                  optional("descent", r.descent),
                  optional("download", r.download),
                  optional("page_cursor", r.page_cursor),
                  required("server_vv", r.server_vv),
                  required("summary", r.summary),
                  optional("advisory", r.advisory),
                  optional("prune_floor", r.prune_floor),
                  required("has_snapshot", r.has_snapshot),
                  optional("snapshot_ref", r.snapshot_ref),
                  optional("sentence", r.sentence));
  });
}

ReaderPtr reader_for(ChangedPage& out) {
  return std::make_unique<RecordReader<ChangedPage>>(out, [](ChangedPage& c) {
    return fields(required("page", c.page),
                  required("server_vv", c.server_vv));
  });
}

ReaderPtr reader_for(SnapshotGaps& out) {
  return std::make_unique<RecordReader<SnapshotGaps>>(out, [](SnapshotGaps& g) {
    return fields(optional("pages", g.pages),
                  optional("next", g.next));
  });
}

ReaderPtr reader_for(BatchResponse& out) {
  return std::make_unique<RecordReader<BatchResponse>>(out, [](BatchResponse& b) {
    return fields(required("verdict", b.verdict),
                  optional("through", b.through),
                  optional("capture", b.capture),
                  optional("next", b.next),
                  optional("registry_seq", b.registry_seq),
                  optional("changed", b.changed),
                  optional("truncated", b.truncated),
                  optional("pages", b.pages),
                  optional("snapshot_gaps", b.snapshot_gaps),
                  optional("assets", b.assets),
                  optional("history", b.history),
                  optional("sentence", b.sentence));
  });
}

ReaderPtr reader_for(BlobStoreEntry& out) {
  return std::make_unique<RecordReader<BlobStoreEntry>>(out, [](BlobStoreEntry& e) {
    return fields(required("page", e.page),
                  required("kind", e.kind),
                  required("outcome", e.outcome));
  });
}

struct BlobStoreReply {
  std::vector<BlobStoreEntry> blobs;
};

ReaderPtr reader_for(BlobStoreReply& out) {
  return std::make_unique<RecordReader<BlobStoreReply>>(out, [](BlobStoreReply& r) {
    return fields(required("blobs", r.blobs));
  });
}

// Drives the parser's events over the plain part of JSON the relay writes: unsigned integers,
// strings without escapes or bytes past ASCII, the literals, objects and arrays. A relay's answer
// of tens of thousands of frames is millions of byte values, which the general parser takes one
// token buffer and conversion at a time. Whatever lies outside that part (or is not JSON) is left
// to the general parser, run again from the start, so that every refusal keeps its own sentence:
// up to where it stops, this one gives the events in the same order, so a reader's refusal comes
// out the same from both.
class PlainLexer {
 public:
  enum class Outcome { Done, Stopped, Unsupported };

  PlainLexer(std::string_view body, Parser& parser)
      : at_(body.data()), end_(body.data() + body.size()), parser_(parser) {}

  Outcome run() {
    std::vector<char> open;  // '{' or '[' of each open value
    std::vector<BytesFrame*> bytes;  // for each open value, the reader of its bytes when it is a byte list
    constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
    for (;;) {
      // A value.
      space();
      if (at_ == end_) return Outcome::Unsupported;
      const char c = *at_;
      bool closed = true;
      if (c == '{' || c == '[') {
        ++at_;
        if (!(c == '{' ? parser_.start_object(kUnknown) : parser_.start_array(kUnknown))) return Outcome::Stopped;
        space();
        if (at_ != end_ && *at_ == (c == '{' ? '}' : ']')) {
          ++at_;
          if (!(c == '{' ? parser_.end_object() : parser_.end_array())) return Outcome::Stopped;
        } else {
          open.push_back(c);
          bytes.push_back(c == '[' ? parser_.byte_reader() : nullptr);
          if (c == '{') {
            if (const auto k = key(); k != Outcome::Done) return k;
          }
          closed = false;
        }
      } else if (c == '"') {
        if (!text()) return Outcome::Unsupported;
        if (!parser_.string(text_)) return Outcome::Stopped;
      } else if (digit(c)) {
        std::uint64_t v = 0;
        if (!number(v)) return Outcome::Unsupported;
        if (BytesFrame* list = open.empty() ? nullptr : bytes.back()) {
          if (!list->number(parser_, v)) return Outcome::Stopped;
          // The rest of a compact byte list at once; anything else goes the general way.
          for (;;) {
            plain_run(*list);
            if (!(end_ - at_ > 1 && *at_ == ',' && digit(at_[1]))) break;
            ++at_;
            if (plain_byte(*list)) continue;
            v = 0;
            if (!number(v)) return Outcome::Unsupported;
            if (!list->number(parser_, v)) return Outcome::Stopped;
          }
        } else if (!parser_.number_unsigned(v)) {
          return Outcome::Stopped;
        }
      } else if (literal("true")) {
        if (!parser_.boolean(true)) return Outcome::Stopped;
      } else if (literal("false")) {
        if (!parser_.boolean(false)) return Outcome::Stopped;
      } else if (literal("null")) {
        if (!parser_.null()) return Outcome::Stopped;
      } else {
        return Outcome::Unsupported;
      }
      if (!closed) continue;
      // After a value: the next member or element, or the ends of the values it completes.
      for (;;) {
        space();
        if (open.empty()) return at_ == end_ ? Outcome::Done : Outcome::Unsupported;
        if (at_ == end_) return Outcome::Unsupported;
        if (*at_ == ',') {
          ++at_;
          if (open.back() == '{') {
            if (const auto k = key(); k != Outcome::Done) return k;
          }
          break;
        }
        if (*at_ != (open.back() == '{' ? '}' : ']')) return Outcome::Unsupported;
        ++at_;
        const bool object = open.back() == '{';
        open.pop_back();
        bytes.pop_back();
        if (!(object ? parser_.end_object() : parser_.end_array())) return Outcome::Stopped;
      }
    }
  }

 private:
  void space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }
  // A member's name and its colon.
  Outcome key() {
    space();
    if (at_ == end_ || *at_ != '"' || !text()) return Outcome::Unsupported;
    if (!parser_.key(text_)) return Outcome::Stopped;
    space();
    if (at_ == end_ || *at_ != ':') return Outcome::Unsupported;
    ++at_;
    return Outcome::Done;
  }
  bool text() {
    const char* from = ++at_;
    while (at_ != end_) {
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        text_.assign(from, at_);
        ++at_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++at_;
    }
    return false;
  }
  bool number(std::uint64_t& v) {
    if (*at_ == '0' && at_ + 1 != end_ && digit(at_[1])) return false;
    while (at_ != end_ && digit(*at_)) {
      const auto d = static_cast<std::uint64_t>(*at_ - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
      v = v * 10 + d;
      ++at_;
    }
    return at_ == end_ || (*at_ != '.' && *at_ != 'e' && *at_ != 'E');
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  // A list's next value when it is a plain byte (one to three digits, no leading zero, at most 255,
  // not followed by more of a number), taken straight into the list: the millions of a large answer
  // went through the general number and its checks one by one. Anything else is left where it is
  // for the general path, so that its refusal stays the same.
  bool plain_byte(BytesFrame& list) {
    const char* p = at_;
    unsigned v = static_cast<unsigned>(*p++ - '0');
    if (v != 0) {
      for (int more = 0; more < 2 && p != end_ && digit(*p); ++more) v = v * 10 + static_cast<unsigned>(*p++ - '0');
    }
    if (v > 255 || (p != end_ && (digit(*p) || *p == '.' || *p == 'e' || *p == 'E'))) return false;
    if (!list.take_plain(static_cast<std::uint8_t>(v))) return false;
    at_ = p;
    return true;
  }
  // The plain bytes that follow in a list, as many as the list has room for, taken in one go: a
  // served ciphertext is hundreds of them, and a byte handed over one at a time cost more than
  // reading it. Each is what plain_byte() takes, its three digit places read at once; the first
  // value that is not one, or lies too near the end of the body, is left in place at its comma.
  void plain_run(BytesFrame& list) {
    // Kept in locals: a store through the byte buffer could alias a member, which would be read again
    // for every byte.
    const char* const end = end_;
    std::uint8_t* out = run_.data();
    std::size_t held = run_.size();
    std::size_t room = list.room();
    std::size_t n = 0;
    const char* p = at_;
    while (room != 0 && end - p >= 5 && p[0] == ',') {
      const unsigned a = static_cast<unsigned char>(p[1]) - unsigned{'0'};
      const unsigned b = static_cast<unsigned char>(p[2]) - unsigned{'0'};
      const unsigned c = static_cast<unsigned char>(p[3]) - unsigned{'0'};
      if (a > 9) break;
      const bool two = b <= 9;
      const bool three = two && c <= 9;
      const unsigned digits = 1u + two + three;
      const unsigned v = three ? a * 100 + b * 10 + c : two ? a * 10 + b : a;
      const char after = p[1 + digits];
      if ((a == 0 && two) || v > 255 || digit(after) || after == '.' || after == 'e' || after == 'E') break;
      if (n == held) {
        run_.resize(2 * n + 256);
        out = run_.data();
        held = run_.size();
      }
      out[n++] = static_cast<std::uint8_t>(v);
      --room;
      p += 1 + digits;
    }
    if (n != 0) list.take_run(run_.data(), n);
    at_ = p;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  const char* at_;
  const char* end_;
  Parser& parser_;
  std::string text_;
  std::vector<std::uint8_t> run_;  // the bytes plain_run() read, before they go to their list
};

template <class T>
json::ReadResult<T> read_whole(std::string_view body) {
  // The parser takes a NUL byte for the end of the input and would accept whatever follows it; a
  // raw NUL is never JSON.
  if (body.find('\0') != std::string_view::npos) {
    return std::unexpected(ReadError{ReadErrorKind::Syntax, "a raw NUL byte"});
  }
  {
    T value{};
    ReaderPtr root = reader_for(value);
    Parser parser(*root);
    const auto outcome = PlainLexer(body, parser).run();
    if (outcome != PlainLexer::Outcome::Unsupported) {
      if (auto error = parser.take_error()) return std::unexpected(std::move(*error));
      if (outcome == PlainLexer::Outcome::Stopped) {
        return std::unexpected(ReadError{ReadErrorKind::Syntax, "not one JSON value"});
      }
      return value;
    }
  }
  T value{};
  ReaderPtr root = reader_for(value);
  Parser parser(*root);
  const bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &parser, nlohmann::json::input_format_t::json,
                                            true, false);
  if (auto error = parser.take_error()) return std::unexpected(std::move(*error));
  if (!ok) return std::unexpected(ReadError{ReadErrorKind::Syntax, "not one JSON value"});
  return value;
}

// Where the top-level "pages" list of an answer lies and where each of its elements ends, found by
// a scan that follows only brackets and strings, so that the list can be read in parts on several
// threads. Reading the parts and the rest of the body is what proves the split right.
struct PageListSplit {
  std::size_t open = 0;           // just past the list's '['
  std::size_t close = 0;          // at its ']'
  std::vector<std::size_t> ends;  // just past each element's closing bracket
};

// The first of `"`, `\`, brackets and braces at or after `at`, or `end`; in a string only the quote
// and the backslash matter. Most of an answer is byte lists, digits and commas, skipped 16 at a time.
const char* next_mark(const char* at, const char* end, bool in_string) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i open_brace = _mm_set1_epi8('{');
  const __m128i close_brace = _mm_set1_epi8('}');
  const __m128i open_bracket = _mm_set1_epi8('[');
  const __m128i close_bracket = _mm_set1_epi8(']');
  while (end - at >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash));
    if (!in_string) {
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, open_brace), _mm_cmpeq_epi8(v, close_brace)));
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, open_bracket), _mm_cmpeq_epi8(v, close_bracket)));
    }
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return at + __builtin_ctz(static_cast<unsigned>(mask));
    at += 16;
  }
#endif
  for (; at != end; ++at) {
    const char c = *at;
    if (c == '"' || c == '\\') return at;
    if (!in_string && (c == '{' || c == '}' || c == '[' || c == ']')) return at;
  }
  return end;
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<PageListSplit> find_page_list(std::string_view body) {
  const char* const begin = body.data();
  const char* const end = begin + body.size();
  const char* at = begin;
  while (at != end && json_space(*at)) ++at;
  if (at == end || *at != '{') return std::nullopt;
  PageListSplit out;
  std::size_t depth = 0;
  bool in_list = false;
  for (;;) {
    at = next_mark(at, end, false);
    if (at == end) return std::nullopt;
    const char c = *at;
    if (c == '\\') return std::nullopt;  // not JSON outside a string
    if (c == '"') {
      const char* const text = at + 1;
      const char* close = text;
      for (;;) {
        close = next_mark(close, end, true);
        if (close == end) return std::nullopt;
        if (*close == '"') break;
        if (end - close < 2) return std::nullopt;
        close += 2;  // an escape and the character it escapes
      }
      at = close + 1;
      // A member named "pages" of the outermost object, holding a list.
      if (depth == 1 && !in_list && std::string_view(text, close - text) == "pages") {
        const char* p = at;
        while (p != end && json_space(*p)) ++p;
        if (p == end || *p != ':') continue;
        ++p;
        while (p != end && json_space(*p)) ++p;
        if (p == end || *p != '[') return std::nullopt;
        out.open = static_cast<std::size_t>(p + 1 - begin);
        in_list = true;
        depth = 2;
        at = p + 1;
      }
      continue;
    }
    if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return std::nullopt;
      ++at;
      continue;
    }
    if (depth == 0) return std::nullopt;
    --depth;
    ++at;
    if (!in_list) {
      if (depth == 0) return std::nullopt;  // the body ended with no such list
      continue;
    }
    if (depth == 2) out.ends.push_back(static_cast<std::size_t>(at - begin));
    if (depth == 1) {
      out.close = static_cast<std::size_t>(at - 1 - begin);
      return out;
    }
  }
}

// Reads `body` with its page list in up to `pieces` parts, each on its own thread, and the rest of
// the body apart: none when the split does not fit or any part fails, so that the single pass
// gives the answer and every refusal its own sentence.
std::optional<BatchResponse> read_split(std::string_view body, std::size_t pieces) {
  // Every byte of the body lies in a part, in the rest or between parts, so each part's reading
  // refuses a NUL byte as the single pass would.
  if (pieces < 2) return std::nullopt;
  auto split = find_page_list(body);
  if (!split || split->ends.size() < pieces) return std::nullopt;
  const std::vector<std::size_t>& ends = split->ends;
  // Part i runs from `from[i]` to the end of its last element; between parts there is one comma.
  std::vector<std::size_t> from{split->open};
  std::vector<std::size_t> to;
  for (std::size_t i = 1; i <= pieces; ++i) {
    const std::size_t last = ends.size() * i / pieces - 1;
    to.push_back(ends[last]);
    std::size_t p = ends[last];
    while (p < body.size() && json_space(body[p])) ++p;
    if (i == pieces) {
      if (p != split->close) return std::nullopt;
      break;
    }
    if (p == body.size() || body[p] != ',') return std::nullopt;
    from.push_back(p + 1);
  }
  const auto read_part = [&](std::size_t i) -> std::optional<std::vector<PageResult>> {
    std::string list;
    list.reserve(to[i] - from[i] + 2);
    list += '[';
    list.append(body.substr(from[i], to[i] - from[i]));
    list += ']';
    auto read = read_whole<std::vector<PageResult>>(list);
    if (!read) return std::nullopt;
    return std::move(*read);
  };
  // The parts on their own threads, the rest of the body here meanwhile.
  std::vector<std::future<std::optional<std::vector<PageResult>>>> helpers;
  for (std::size_t i = 0; i < pieces; ++i) helpers.push_back(std::async(std::launch::async, read_part, i));
  std::string rest(body.substr(0, split->open));
  rest.append(body.substr(split->close));
  auto response = read_whole<BatchResponse>(rest);
  std::vector<std::optional<std::vector<PageResult>>> parts;
  for (auto& helper : helpers) parts.push_back(helper.get());
  if (!response) return std::nullopt;
  std::size_t count = 0;
  for (const auto& part : parts) {
    if (!part) return std::nullopt;
    count += part->size();
  }
  response->pages.reserve(count);
  for (auto& part : parts) std::move(part->begin(), part->end(), std::back_inserter(response->pages));
  return std::move(*response);
}

// An answer this large is read in parts: a poll serving tens of thousands of frames is megabytes
// of byte lists, and reading them was a single thread's work while the store waited.
constexpr std::size_t kSplitBody = std::size_t{1} << 20;
constexpr std::size_t kSplitPieces = 4;

}  // namespace

json::ReadResult<BatchResponse> read_batch_response(std::string_view body, std::size_t pieces) {
  if (auto split = read_split(body, pieces)) return std::move(*split);
  return read_whole<BatchResponse>(body);
}

json::ReadResult<BatchResponse> read_batch_response(std::string_view body) {
  return read_batch_response(body, body.size() >= kSplitBody ? kSplitPieces : 1);
}
json::ReadResult<HistoryResponse> read_history_response(std::string_view body) {
  return read_whole<HistoryResponse>(body);
}
json::ReadResult<AssetResponse> read_asset_response(std::string_view body) { return read_whole<AssetResponse>(body); }
json::ReadResult<PageResult> read_page_result(std::string_view body) { return read_whole<PageResult>(body); }
json::ReadResult<std::vector<BlobStoreEntry>> read_blob_store_reply(std::string_view body) {
  auto reply = read_whole<BlobStoreReply>(body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->blobs);
}

sync::PageResult to_store_page_result(PageResult result) {
  sync::PageResult out;
  out.page = result.page;
  out.advisory = std::move(result.advisory);
  out.download = std::move(result.download);
  out.page_cursor = result.page_cursor;
  if (result.compaction_ref) {
    BlobRef& ref = *result.compaction_ref;
    out.compaction_ref = CompactionRef{std::move(ref.cut), ref.blob, ref.total_length, ref.nonce,
                                       static_cast<std::uint8_t>(ref.kind)};
  }
  out.server_vv = std::move(result.server_vv);
  out.prune_floor = std::move(result.prune_floor);
  return out;
}

}  // namespace tovel::sync::batch
