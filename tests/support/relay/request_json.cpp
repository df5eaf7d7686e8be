#include "support/relay/request_json.hpp"

#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tovel::test_relay {
namespace {

constexpr std::size_t kMaxDepth = 128;
// Up to this many members a repeated key is looked for among the members themselves; a larger
// object keeps a set of its keys, so that reading one stays linear.
constexpr std::size_t kScannedMembers = 16;

class TreeBuilder {
 public:
  using number_integer_t = json::Value::number_integer_t;
  using number_unsigned_t = json::Value::number_unsigned_t;
  using number_float_t = json::Value::number_float_t;
  using string_t = json::Value::string_t;
  using binary_t = json::Value::binary_t;

  bool null() { return put(json::Value(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(json::Value(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(json::Value(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(json::Value(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t& /*text*/) { return put(json::Value(v)) != nullptr; }
  bool string(string_t& v) { return put(json::Value(std::move(v))) != nullptr; }
  bool binary(binary_t& /*v*/) { return false; }

  bool start_object(std::size_t /*size*/) { return open(json::Value::object()); }
  bool key(string_t& k) {
    Open& open = open_.back();
    const Members& members = members_of(*open.container);
    if (open.keys) {
      if (!open.keys->insert(k).second) return false;
    } else {
      for (const auto& member : members)
        if (member.first == k) return false;
      if (members.size() + 1 >= kScannedMembers) {
        open.keys = std::make_unique<std::unordered_set<std::string>>();
        for (const auto& member : members) open.keys->insert(member.first);
        open.keys->insert(k);
      }
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) { return open(json::Value::array()); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const nlohmann::detail::exception& /*ex*/) {
    return false;
  }

  json::Value& root() { return root_; }

 private:
  using Members = json::Value::object_t::Container;

  struct Open {
    json::Value* container;
    std::unique_ptr<std::unordered_set<std::string>> keys;  // only for a large object
  };

  static Members& members_of(json::Value& object) {
    // The members as the list they are: the ordered object's own insertion searches it.
    return static_cast<Members&>(object.get_ref<json::Value::object_t&>());
  }

  bool open(json::Value container) {
    if (open_.size() >= kMaxDepth) return false;
    json::Value* slot = put(std::move(container));
    open_.push_back(Open{slot, nullptr});
    return true;
  }

  // A parent is never changed while a child is open, so the pointers held in open_ stay valid.
  json::Value* put(json::Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json::Value& container = *open_.back().container;
    if (container.is_array()) {
      auto& elements = container.get_ref<json::Value::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    Members& members = members_of(container);
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }

  std::vector<Open> open_;
  std::string key_;
  json::Value root_;
};

}  // namespace

std::optional<json::Value> read_request_json(std::string_view text) {
  // nlohmann's reader takes a NUL byte for the end of the input; a raw NUL is never valid JSON.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  TreeBuilder builder;
  try {
    if (!json::Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true)) {
      return std::nullopt;
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return std::move(builder.root());
}

}  // namespace tovel::test_relay
