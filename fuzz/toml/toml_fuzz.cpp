// Feeds arbitrary bytes to the layout-keeping TOML document: an accepted document renders back to
// the exact input, what it holds can be written into a new document, and a set, an append and a remove each leave a
// document that reads back with the edit in place (or are refused and change nothing).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kernel/config/toml_document.hpp"

namespace toml = tovel::toml;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// The document's text reads back to a document with the same text and the same value.
void reads_back(const toml::Document& doc) {
  const std::string text = doc.render();
  auto again = toml::Document::parse(text);
  check(again.has_value());
  check(again->render() == text);
  check(toml::to_toml(*again->get({})) == toml::to_toml(*doc.get({})));  // a NaN equals itself here
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = toml::Document::parse(text);
  if (!doc) {
    check(doc.error().line >= 1 && doc.error().column >= 1);
    return 0;
  }
  check(doc->render() == text);
  // Whatever the document holds can be written, key by key, into a new document and read back.
  toml::Document copied;
  for (const std::string& key : doc->keys({})) {
    const auto value = doc->get({key});
    check(value.has_value());
    if (doc->kind({key}) == toml::Kind::ArrayOfTables) {
      for (const toml::Value& element : *value->as_array()) check(copied.append({key}, element).has_value());
    } else {
      check(copied.set({key}, *value).has_value());
    }
    // Spelled out, so that a NaN compares equal to itself.
    check(toml::to_toml(*copied.get({key})) == toml::to_toml(*value));
  }
  reads_back(copied);

  {
    toml::Document copy = *doc;
    if (copy.set({"fuzz", "set"}, toml::Value(std::int64_t{7}))) {
      check(copy.get_integer({"fuzz", "set"}) == 7);
      reads_back(copy);
      auto removed = copy.remove({"fuzz", "set"});
      check(removed.has_value() && *removed);
      check(!copy.contains({"fuzz", "set"}));
      reads_back(copy);
    } else {
      check(copy.render() == text);
    }
  }
  {
    toml::Document copy = *doc;
    const std::size_t before = copy.size({"fuzz_list"});
    if (auto at = copy.append({"fuzz_list"}, toml::Value("x"))) {
      check(*at == before && copy.size({"fuzz_list"}) == before + 1);
      check(copy.get_string({"fuzz_list", *at}) == "x");
      reads_back(copy);
    } else {
      check(copy.render() == text);
    }
  }
  return 0;
}
