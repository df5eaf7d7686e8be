// The document: the syntax tree plus a table model built from it, which enforces the table and key
// rules of TOML 1.0, answers reads and tells edits where their bytes go. Edits change the tree,
// then the rendered text is parsed again so that the model always matches what would be written.
#include <algorithm>
#include <functional>
#include <unordered_map>

#include "kernel/config/toml_document.hpp"
#include "kernel/config/toml_syntax.hpp"

namespace tovel::toml {

using syntax::SyntaxFailure;
using syntax::ValueKind;
using syntax::ValueNode;

namespace {

// Lets the key index be searched with a string_view.
struct KeyHash {
  using is_transparent = void;
  // std::hash gives a string and a string_view of the same text the same value, so a lookup by
  // view finds a stored string key without building a temporary string.
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// Declared ahead because the arena and the node refer to each other. The body of make() has to
// wait until the node type is complete, since it creates whole arrays of nodes.
struct Node;

// The model's nodes, allocated in chunks: a large table makes one node per key, and allocating and
// freeing each on its own would cost more than reading the file.
class NodeArena {
 public:
  Node* make();

 private:
  static constexpr std::size_t kChunk = 256;
  std::vector<std::unique_ptr<Node[]>> chunks_;
  // Starting at the full mark makes the first call of make() allocate a chunk, so no separate case
  // for an empty arena is needed. Growing the chunk list moves just the owning pointers, so node
  // addresses handed out earlier stay valid.
  std::size_t used_ = kChunk;
};

// One table, array or value of the model. The value and container pointers lead into the syntax
// tree, so they hold only until that part of the tree is replaced, erased or moved; an edit must
// take what it needs from a node before it changes the tree around it.
struct Node {
  Kind kind = Kind::Table;
  Path path;  // full path, array indices included
  std::vector<std::pair<std::string, Node*>> children;  // in file order, for rendering
  // The children by key, so that a table of many keys is read in linear time.
  std::unordered_map<std::string, Node*, KeyHash, std::equal_to<>> index;
  std::vector<Node*> elements;  // arrays and arrays of tables
  // Stays -1 for a table that exists only as the parent in a header, such as `a` after `[a.b]`.
  // Such a table has no section to put keys into, so edits give it a header of its own first.
  int section = -1;                  // header tables: their section; section-level keys: the section of the key
  ValueNode* value = nullptr;        // values, arrays and inline tables: their syntax
  ValueNode* container = nullptr;    // set when the node lives inside an inline table or an array value
  std::size_t item = 0;              // index in the container array
  // Tells an edit how much of a full path to leave out when it writes a key. With `[t]` and `a.b =
  // 1`, the node `t.a` has base depth 1, so a new `t.a.c` is written in that section as `a.c`.
  std::size_t base_depth = 0;        // path length of the table that the defining keys are relative to

  Node* child(std::string_view key) const {
    auto it = index.find(key);
    return it == index.end() ? nullptr : it->second;
  }
  // Adds a child; none when the key is taken.
  Node* add_new(NodeArena& arena, const std::string& key, Kind k) {
    // A single hash lookup both tests for the key and reserves its slot. A taken key leaves the
    // existing entry as it was, which is how add_key notices duplicates.
    auto [slot, fresh] = index.try_emplace(key, nullptr);
    if (!fresh) return nullptr;
    Node* n = arena.make();
    n->kind = k;
    n->path.reserve(path.size() + 1);
    n->path = path;
    n->path.emplace_back(key);
    slot->second = n;
    children.emplace_back(key, n);
    return n;
  }
  // When the key is taken, the existing child comes back with its own kind and `k` is ignored.
  // Callers that care about the kind look the child up first.
  Node* add(NodeArena& arena, const std::string& key, Kind k) {
    Node* added = add_new(arena, key, k);
    return added ? added : child(key);
  }
};

Node* NodeArena::make() {
  if (used_ == kChunk) {
    chunks_.push_back(std::make_unique<Node[]>(kChunk));
    used_ = 0;
  }
  return &chunks_.back()[used_++];
}

// A path counts as its own prefix, and the empty prefix matches every path. Removal relies on the
// first point: the section of the removed table itself has to match too.
bool starts_with(std::span<const PathSegment> full, std::span<const PathSegment> prefix) {
  return full.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), full.begin());
}

std::string quoted(std::span<const PathSegment> p) { return "`" + path_to_string(p) + "`"; }

std::string join_key(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& k : parts) {
    if (!out.empty()) out += '.';
    out += key_to_toml(k);
  }
  return out;
}

// Also true for a Windows line break, as that ends in the same character.
bool has_newline_end(const std::string& s) { return !s.empty() && s.back() == '\n'; }

// The indentation in front of a key or array item: the text after the last line break.
std::string line_break_and_indent(const std::string& prefix, const std::string& nl) {
  // An item that sits on the same line as what precedes it gets a single space. For a prefix of a
  // line break and four spaces, the result is the document's own line break followed by four
  // spaces.
  auto p = prefix.rfind('\n');
  if (p == std::string::npos) return " ";
  std::string indent = prefix.substr(p + 1);
  return nl + indent;
}

// Comments on the lines above are dropped, so a new key copies the indentation of its neighbour
// but not its notes: "# note\n  " gives two spaces. If anything but blanks stands on the last
// line, the result is empty.
std::string indentation(const std::string& prefix) {
  auto p = prefix.rfind('\n');
  std::string tail = p == std::string::npos ? prefix : prefix.substr(p + 1);
  return tail.find_first_not_of(" \t") == std::string::npos ? tail : std::string();
}

}  // namespace

// The tree is the source of truth and what gets rendered; the nodes, the root and the section
// paths are derived from it by build(). After a change to the tree they are stale until build()
// runs again or a freshly parsed Impl takes over.
struct Document::Impl {
  syntax::Tree tree;
  NodeArena nodes;  // every node of the model
  Node* root = nullptr;
  // Runs parallel to the tree's sections. insert_section does not add to it, so an edit must work
  // out its positions before it inserts a section; remove_section_level erases from both lists
  // together.
  std::vector<Path> section_paths;

  // ---- model ----
  [[noreturn]] static void fail(std::size_t at, std::string msg) { throw SyntaxFailure{at, std::move(msg)}; }

  // Sections are taken in file order because their meaning depends on it: `[a.b]` after two
  // `[[a]]` headers belongs to the second one. A broken table or key rule leaves by a
  // SyntaxFailure, which parse and apply_edit turn into their own errors.
  void build() {
    nodes = NodeArena();
    root = nodes.make();
    root->kind = Kind::Table;
    root->section = 0;
    section_paths.assign(tree.sections.size(), Path{});
    for (std::size_t s = 0; s < tree.sections.size(); ++s) {
      auto& sec = tree.sections[s];
      Node* table = sec.is_root ? root : open_header(sec, static_cast<int>(s));
      section_paths[s] = table->path;
      for (auto& e : sec.entries) add_key(table, e.key, e.value, static_cast<int>(s), nullptr);
    }
  }

  // Every node keeps its full path, so a key of thousands of dotted parts would cost memory
  // quadratic in the file's size; no real file comes near this depth.
  static constexpr std::size_t kMaxKeyDepth = 64;
  // A depth of 64 passes and 65 fails. Headers count their key parts; for keys the full path of
  // the enclosing table counts as well, array indices included, so nested inline tables add up.
  static void check_key_depth(std::size_t depth, std::size_t at) {
    if (depth > kMaxKeyDepth) fail(at, "keys and tables are nested too deeply");
  }

  // Walks the parents of the header's key, creating those that are missing, then defines the last
  // part. The returned node is the table that receives the section's keys.
  Node* open_header(syntax::Section& sec, int s) {
    Node* n = root;
    const auto& parts = sec.key.parts;
    check_key_depth(parts.size(), sec.key.offset);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      Node* c = n->child(parts[i]);
      if (!c) {
        // Marked implicit rather than defined, so that a later `[a]` may still define the parent
        // that `[a.b]` brought into being.
        c = n->add(nodes, parts[i], Kind::ImplicitTable);
      } else if (c->kind == Kind::ArrayOfTables) {
        // A header below an array of tables refers to its newest entry. There is one to take,
        // because the array node is created and given its first element in the same call.
        c = c->elements.back();
      } else if (c->kind == Kind::InlineTable) {
        fail(sec.key.offset, "cannot add a table to the inline table " + quoted(c->path));
      } else if (!is_table(c->kind)) {
        fail(sec.key.offset, quoted(c->path) + " is already defined as " + article(c->kind));
      }
      n = c;
    }
    Node* c = n->child(parts.back());
    if (sec.array_of_tables) {
      if (!c) {
        c = n->add(nodes, parts.back(), Kind::ArrayOfTables);
      } else if (c->kind == Kind::Array) {
        fail(sec.key.offset, "cannot append to the static array " + quoted(c->path));
      } else if (c->kind != Kind::ArrayOfTables) {
        fail(sec.key.offset, quoted(c->path) + " is already defined as " + article(c->kind));
      }
      // Each `[[a]]` makes a new element whose index is the number of elements so far, so the
      // second such header gets the path `a[1]`.
      Node* el = nodes.make();
      el->kind = Kind::Table;
      el->section = s;
      el->path = c->path;
      el->path.emplace_back(c->elements.size());
      c->elements.push_back(el);
      return el;
    }
    if (!c) {
      c = n->add(nodes, parts.back(), Kind::Table);
    } else if (c->kind == Kind::ImplicitTable) {
      // The implicit parent becomes a defined table here, once. A second `[a]` then meets the kind
      // Table and is refused as a repeated definition.
      c->kind = Kind::Table;
    } else if (c->kind == Kind::Table) {
      fail(sec.key.offset, "table " + quoted(c->path) + " is defined more than once");
    } else {
      fail(sec.key.offset, quoted(c->path) + " is already defined as " + article(c->kind));
    }
    c->section = s;
    return c;
  }

  static std::string article(Kind k) {
    std::string n = kind_name(k);
    bool vowel = n[0] == 'a' || n[0] == 'i' || n[0] == 'o' || n[0] == 'e';
    return (vowel ? "an " : "a ") + n;
  }

  // A key (maybe dotted) with its value under `table`; `container` is the inline table it sits in.
  void add_key(Node* table, const syntax::Key& key, ValueNode& v, int s, ValueNode* container) {
    // Also bounds the recursion between add_key and attach_value for nested inline tables, since
    // each level lengthens the table path.
    check_key_depth(table->path.size() + key.parts.size(), key.offset);
    Node* n = table;
    for (std::size_t i = 0; i + 1 < key.parts.size(); ++i) {
      Node* c = n->child(key.parts[i]);
      if (!c) {
        // Parents made by a dotted key get their own kind, because further dotted keys may extend
        // them: `a.b = 1` and `a.c = 2` share `a`. Tables made by a header or an inline value are
        // closed to this, which the next branch enforces.
        c = n->add(nodes, key.parts[i], Kind::DottedTable);
        c->section = s;
        c->container = container;
        // Inside an inline table the dotted parent has no syntax of its own, so it points at the
        // inline table that holds its entries. At section level the container is null and so is
        // this.
        c->value = container;
        c->base_depth = table->path.size();
      } else if (c->kind != Kind::DottedTable) {
        if (is_table(c->kind) || c->kind == Kind::ArrayOfTables)
          fail(key.offset, "dotted keys cannot add to " + article(c->kind) + " defined elsewhere: " + quoted(c->path));
        fail(key.offset, quoted(c->path) + " is already defined as " + article(c->kind));
      }
      n = c;
    }
    // The kind given here is a placeholder; attach_value sets the real one from the syntax before
    // anyone reads it.
    Node* c = n->add_new(nodes, key.parts.back(), Kind::String);
    // Also catches a value that collides with a dotted parent: after `a.b = 1`, a key `a = 2`
    // finds `a` taken.
    if (!c) fail(key.offset, "duplicate key " + quoted(n->child(key.parts.back())->path));
    c->section = s;
    c->container = container;
    c->base_depth = table->path.size();
    attach_value(c, v, s);
  }

  // Links a node to its syntax and descends into it. Inline tables go back through add_key, so the
  // same duplicate and dotted key rules hold inside them; the items of an array become nodes
  // without a key, found by their index.
  void attach_value(Node* c, ValueNode& v, int s) {
    c->value = &v;
    switch (v.kind) {
      case ValueKind::Scalar:
        c->kind = v.scalar_kind;
        return;
      case ValueKind::InlineTable:
        c->kind = Kind::InlineTable;
        for (auto& e : v.entries) add_key(c, e.key, e.value, s, &v);
        return;
      case ValueKind::Array:
        c->kind = Kind::Array;
        for (std::size_t i = 0; i < v.items.size(); ++i) {
          Node* el = nodes.make();
          el->path = c->path;
          el->path.emplace_back(i);
          el->section = s;
          // The item and its position are recorded so that a removal can go straight to the
          // array's syntax. Keys of an inline table among the items get that inline table as their
          // container instead, not the array.
          el->container = &v;
          el->item = i;
          attach_value(el, v.items[i].value, s);
          c->elements.push_back(el);
        }
        return;
    }
  }

  // ---- reads ----
  Node* find(std::span<const PathSegment> p) const {
    // The empty path answers the root. An index applied to a table, a key applied to an array, an
    // index past the end and an unknown key all give null rather than an error.
    Node* n = root;
    for (const auto& seg : p) {
      if (seg.is_index()) {
        if (n->kind != Kind::Array && n->kind != Kind::ArrayOfTables) return nullptr;
        if (seg.index() >= n->elements.size()) return nullptr;
        n = n->elements[seg.index()];
      } else {
        if (!is_table(n->kind)) return nullptr;
        n = n->child(seg.key());
        if (!n) return nullptr;
      }
    }
    return n;
  }

  // Copies the subtree with table keys in file order. Tables spread over several headers or dotted
  // keys come out as one table, because the model has already joined them.
  static Value to_value(const Node* n) {
    if (is_table(n->kind)) {
      Value::Table t;
      for (const auto& [k, c] : n->children) t.emplace_back(k, to_value(c));
      return Value(std::move(t));
    }
    if (n->kind == Kind::Array || n->kind == Kind::ArrayOfTables) {
      Value::Array a;
      for (const auto& c : n->elements) a.push_back(to_value(c));
      return Value(std::move(a));
    }
    return n->value->scalar;
  }

  // ---- edit helpers ----
  const std::string& nl() const { return tree.newline; }

  // The line break that ends the text so far (the last header or key line), or null when the
  // document has no header or key.
  std::string* last_line_end() {
    // Scans from the last section backwards: the last entry of a section wins over its header, and
    // a root section without entries is skipped since it has no line of its own. The pointer stays
    // usable only until sections or entries are added or removed.
    for (auto s = tree.sections.size(); s-- > 0;) {
      auto& sec = tree.sections[s];
      if (!sec.entries.empty()) return &sec.entries.back().suffix;
      if (!sec.is_root) return &sec.suffix;
    }
    return nullptr;
  }

  // Adds a key line at the end of section `s`; `parts` are relative to that section's table. The
  // line copies the indentation of the entry before it, so it blends in.
  void insert_entry(std::size_t s, const std::vector<std::string>& parts, const Value& value) {
    auto& sec = tree.sections[s];
    syntax::Entry e;
    e.key.raw = join_key(parts);
    e.key.parts = parts;
    e.before_eq = " ";
    e.after_eq = " ";
    e.value = syntax::make_value_node(value);
    e.suffix = nl();
    std::string* prev = nullptr;
    if (!sec.entries.empty()) {
      auto& last = sec.entries.back();
      e.prefix = indentation(last.prefix);
      // Spacing wider than one character is taken for column alignment and not copied. After `a
      // = 1` the new key gets one space on each side of the equals sign, while `a=1` leads to
      // `b=2`.
      if (last.before_eq.size() <= 1 && last.after_eq.size() <= 1) {
        e.before_eq = last.before_eq;
        e.after_eq = last.after_eq;
      }
      prev = &last.suffix;
    } else if (!sec.is_root) {
      prev = &sec.suffix;
    }
    // A file without a final line break keeps having none: the new line takes the end.
    if (prev && !has_newline_end(*prev)) {
      *prev += nl();
      // For a file that ends in `a = 1` without a line break, adding `b` gives `a = 1`, a break
      // and `b = 2`, again without one at the end.
      e.suffix.clear();
    }
    sec.entries.push_back(std::move(e));
  }

  std::size_t after_last_section_under(std::span<const PathSegment> prefix) const {
    // Counting starts at 1 because section 0 is the root, which leaves 0 free to mean that nothing
    // matched. With matches at 2 and 4 the answer is 5, the place right after the last one.
    std::size_t pos = 0;
    for (std::size_t s = 1; s < section_paths.size(); ++s)
      if (starts_with(section_paths[s], prefix)) pos = s + 1;
    return pos;  // 0: none
  }

  // Where a new header for `p` goes: after the sections of the array-of-tables entry it lies in,
  // else at the end of the file.
  std::size_t header_position(std::span<const PathSegment> p) const {
    // The deepest index in the path decides. With two `[[a]]` sections at 1 and 2, a header for
    // `a[0].b` goes to position 2, between them; at the end of the file `[a.b]` would belong to
    // `a[1]`.
    for (std::size_t j = p.size(); j-- > 0;) {
      if (p[j].is_index()) {
        std::size_t pos = after_last_section_under(p.first(j + 1));
        if (pos) return pos;
        break;
      }
    }
    return tree.sections.size();
  }

  // Puts in an empty section and returns where it really ended up, which callers need for the
  // insert_entry that follows. Sections from that place on move up by one.
  std::size_t insert_section(std::size_t pos, std::span<const PathSegment> p, bool array_of_tables) {
    syntax::Section sec;
    sec.array_of_tables = array_of_tables;
    for (const auto& seg : p)
      if (!seg.is_index()) sec.key.parts.push_back(seg.key());
    sec.key.raw = join_key(sec.key.parts);
    sec.header = array_of_tables ? "[[" + sec.key.raw + "]]" : "[" + sec.key.raw + "]";
    sec.suffix = nl();
    if (pos >= tree.sections.size()) {
      pos = tree.sections.size();
      std::string before;
      // The whole text is rendered to learn how it ends, as the last characters may come from an
      // entry, a header or the trailing text. An empty document gets no blank line on top.
      syntax::render_tree(tree, before);
      if (!before.empty()) {
        // Comments at the end of the file move in front of the new header, since the trailing text
        // is rendered after all sections and would otherwise end up below the new one.
        std::string pre = std::move(tree.trailing);
        tree.trailing.clear();
        if (!has_newline_end(before)) {
          if (!pre.empty()) pre += nl();
          else if (auto* end = last_line_end()) *end += nl();
          before += '\n';
        }
        bool blank_before = before.size() >= 2 && (before.ends_with("\n\n") || before.ends_with("\n\r\n"));
        // A file holding just `a = 1` without a final break first gets that break on its last
        // line, then one more here, so that one blank line separates it from `[t]`.
        if (!blank_before) pre += nl();
        sec.prefix = std::move(pre);
      }
    } else {
      sec.prefix = nl();
    }
    tree.sections.insert(tree.sections.begin() + static_cast<std::ptrdiff_t>(pos), std::move(sec));
    return pos;
  }

  // The comma is not handled here, only the spacing around it. The space before the closing brace
  // belongs to the last entry and is handed on to the new one, so `{ a = 1 }` becomes `{ a = 1, b
  // = 2 }`.
  static void add_inline_entry(ValueNode& t, std::vector<std::string> parts, const Value& value) {
    syntax::InlineEntry e;
    e.key.raw = join_key(parts);
    e.key.parts = std::move(parts);
    e.before_eq = " ";
    e.after_eq = " ";
    e.value = syntax::make_value_node(value);
    if (t.entries.empty()) {
      e.prefix = " ";
      if (t.trailing.empty()) t.trailing = " ";
    } else {
      auto& last = t.entries.back();
      // The second entry shows the spacing after a comma; the first one shows the spacing after
      // the brace, so it is no model for a new entry.
      e.prefix = t.entries.size() > 1 ? t.entries[1].prefix : std::string(" ");
      e.before_eq = last.before_eq;
      e.after_eq = last.after_eq;
      e.suffix = std::move(last.suffix);
      last.suffix.clear();
    }
    t.entries.push_back(std::move(e));
  }

  // Adds an item in the layout the array already has. A line break in the trailing text or in
  // front of any item makes it count as multi-line, and the new item then goes on a line of its
  // own.
  void append_item(ValueNode& arr, const Value& value) {
    syntax::ArrayItem item;
    item.value = syntax::make_value_node(value);
    bool multiline = arr.trailing.find('\n') != std::string::npos;
    for (const auto& it : arr.items)
      if (it.prefix.find('\n') != std::string::npos) multiline = true;
    if (arr.items.empty()) {
      if (multiline) {
        item.prefix = nl() + "  ";
        arr.trailing_comma = true;
      } else {
        // Reusing the blank between the brackets keeps both sides alike: `[ ]` becomes `[ 1 ]`, as
        // the trailing text stays before the closing bracket.
        item.prefix = arr.trailing;
      }
      arr.items.push_back(std::move(item));
      return;
    }
    auto& last = arr.items.back();
    std::string sep = multiline ? line_break_and_indent(last.prefix, nl())
                                : (arr.items.size() > 1 ? arr.items[1].prefix : std::string(" "));
    item.prefix = sep;
    // Without a trailing comma, the text before the closing bracket is the last item's suffix and
    // has to move to the new last item. With one, that text is the array's trailing part and stays
    // where it is.
    if (!arr.trailing_comma) {
      std::string s = std::move(last.suffix);
      last.suffix.clear();
      auto hash = s.find('#');
      auto brk = s.rfind('\n');
      if (hash != std::string::npos && brk != std::string::npos) {
        // The comma goes before a comment that follows the last value.
        std::size_t cut = brk > 0 && s[brk - 1] == '\r' ? brk - 1 : brk;
        // Take an item `1 # one` on its own indented line, followed by the bracket on the next
        // line. The text ` # one` goes into the new item's prefix, behind the comma, and the line
        // break into its suffix: the result reads `1, # one`, then `2`, then the bracket.
        item.prefix = s.substr(0, cut) + sep;
        item.suffix = s.substr(cut);
      } else {
        item.suffix = std::move(s);
      }
    }
    arr.items.push_back(std::move(item));
  }

  // Hands the spacing of the removed item to a neighbour before erasing it. Removing the first
  // item of `[ 1, 2]` gives the next one its prefix, so `[ 2]` remains.
  static void remove_item(ValueNode& arr, std::size_t i) {
    auto& items = arr.items;
    if (items.size() == 1) {
      // For the only item, the text before the bracket must survive as the array's trailing part,
      // but only if it holds a line break: `[ 1 ]` shrinks to `[]`, while a multi-line array keeps
      // its shape. The trailing comma has to go, as a comma without an item is not valid TOML.
      if (!arr.trailing_comma) arr.trailing = items[0].suffix;
      if (arr.trailing.find('\n') == std::string::npos) arr.trailing.clear();
      arr.trailing_comma = false;
    } else if (i + 1 == items.size()) {
      if (!arr.trailing_comma) items[i - 1].suffix = std::move(items[i].suffix);
    } else {
      items[i + 1].prefix = std::move(items[i].prefix);
    }
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
  }

  static void remove_inline_entries(ValueNode& t, std::span<const PathSegment> rel) {
    // Runs backwards so that erasing does not shift the entries still to be checked. Every entry
    // whose key begins with `rel` goes: removing `a` from `{ a.x = 1, b = 2, a.y = 3 }` leaves `{
    // b = 2 }`.
    for (std::size_t i = t.entries.size(); i-- > 0;) {
      const auto& parts = t.entries[i].key.parts;
      bool match = parts.size() >= rel.size();
      for (std::size_t k = 0; match && k < rel.size(); ++k) match = parts[k] == rel[k].key();
      if (!match) continue;
      auto& es = t.entries;
      if (es.size() == 1) {
        t.trailing.clear();
      } else if (i + 1 == es.size()) {
        es[i - 1].suffix = std::move(es[i].suffix);
      } else {
        es[i + 1].prefix = std::move(es[i].prefix);
      }
      es.erase(es.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  // Text kept from a removed key's prefix: its comment and blank lines, without the indentation.
  static std::string kept_lines(const std::string& prefix) {
    // "# note\n  " gives "# note\n". The indentation belongs to the removed key, and the line that
    // follows brings its own.
    auto p = prefix.rfind('\n');
    return p == std::string::npos ? std::string() : prefix.substr(0, p + 1);
  }

  // Puts kept text in front of whatever now follows the removed line: the next entry, else the
  // next header, else the end of the file. `next_entry` is counted after the erase. Inserting at
  // the front keeps several comments in order when lines are removed from the bottom up.
  void carry_forward(std::size_t s, std::size_t next_entry, std::string text) {
    if (text.empty()) return;
    auto& sec = tree.sections[s];
    if (next_entry < sec.entries.size()) {
      sec.entries[next_entry].prefix.insert(0, text);
      return;
    }
    // The body returns on its first pass; the loop form merely covers the case that no section
    // follows.
    for (std::size_t t = s + 1; t < tree.sections.size(); ++t) {
      tree.sections[t].prefix.insert(0, text);
      return;
    }
    tree.trailing.insert(0, text);
  }

  // The section and position of the entry whose key ends at `p`, or nothing.
  std::optional<std::pair<std::size_t, std::size_t>> entry_at(std::span<const PathSegment> p) const {
    // Compares full paths, so an entry in the second `[[a]]` is told apart from one of the same
    // name in the first by the index in its section path. A dotted key matches only at its full
    // length.
    for (std::size_t s = 0; s < tree.sections.size(); ++s) {
      const auto& entries = tree.sections[s].entries;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        Path full = section_paths[s];
        for (const auto& k : entries[i].key.parts) full.emplace_back(k);
        if (std::equal(full.begin(), full.end(), p.begin(), p.end())) return std::pair{s, i};
      }
    }
    return std::nullopt;
  }

  // Renames the entry at (s, i) to `key` and puts it after the section's last entry, every byte
  // around it going along.
  void move_entry_to_end(std::size_t s, std::size_t i, const std::string& key) {
    auto& entries = tree.sections[s].entries;
    syntax::Entry moved = std::move(entries[i]);
    // Only the last part of a dotted key changes: moving `a.b` to `c` writes `a.c`. The raw text
    // is rebuilt because that is the spelling that gets written.
    moved.key.parts.back() = key;
    moved.key.raw = join_key(moved.key.parts);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    if (!entries.empty() && !has_newline_end(entries.back().suffix)) {
      // The old last line ended the file without a line break: it takes the moved line's break,
      // and the moved line ends the file as that one did.
      const std::size_t brk = moved.suffix.size() >= 2 && moved.suffix.ends_with("\r\n") ? 2 : 1;
      // With `a = 1`, a break and `b = 2` at the end of the file, moving `a` to `c` gives `b = 2`,
      // a break and `c = 1`. The moved line has a break to hand over, since another line followed
      // it.
      entries.back().suffix += moved.suffix.substr(moved.suffix.size() - brk);
      moved.suffix.resize(moved.suffix.size() - brk);
    }
    entries.push_back(std::move(moved));
  }

  void remove_section_level(std::span<const PathSegment> p) {
    // Both loops run backwards, so erasing never disturbs an index still to come. A path can be
    // spread over several places: its own header, headers below it, and dotted keys in an outer
    // section; all of them are removed.
    for (std::size_t s = tree.sections.size(); s-- > 0;) {
      auto& sec = tree.sections[s];
      if (!sec.is_root && starts_with(section_paths[s], p)) {
        // Comments above the header stay; otherwise the following header takes over the spacing
        // that stood before the removed one.
        std::string prefix = std::move(sec.prefix);
        // From here on `sec` no longer refers to the removed section, which is why the prefix was
        // moved out first and the loop continues without touching it.
        tree.sections.erase(tree.sections.begin() + static_cast<std::ptrdiff_t>(s));
        section_paths.erase(section_paths.begin() + static_cast<std::ptrdiff_t>(s));
        if (prefix.find('#') != std::string::npos) {
          // Passing the position past the previous section's last entry sends the comments to the
          // header that now stands at `s`, or to the end of the file. `s - 1` is valid because the
          // root section, at 0, never gets here.
          carry_forward(s - 1, tree.sections[s - 1].entries.size(), std::move(prefix));
        } else if (s < tree.sections.size() &&
                   tree.sections[s].prefix.find_first_not_of(" \t\r\n") == std::string::npos) {
          // The spacing is handed on only if the next header has nothing but blanks in front of
          // it, so a comment there is not overwritten.
          tree.sections[s].prefix = std::move(prefix);
        }
        continue;
      }
      for (std::size_t i = sec.entries.size(); i-- > 0;) {
        Path full = section_paths[s];
        for (const auto& k : sec.entries[i].key.parts) full.emplace_back(k);
        if (!starts_with(full, p)) continue;
        // The prefix is copied before the erase. Afterwards `i` names the entry that followed,
        // which is just where carry_forward should put the text.
        std::string keep = kept_lines(sec.entries[i].prefix);
        sec.entries.erase(sec.entries.begin() + static_cast<std::ptrdiff_t>(i));
        carry_forward(s, i, std::move(keep));
      }
    }
  }
};

// Even an empty document needs its root section: build() gives the root node section 0, and keys
// set at the top level are inserted there.
Document::Document() : impl_(std::make_unique<Impl>()) {
  impl_->tree.sections.emplace_back();
  impl_->tree.sections[0].is_root = true;
  impl_->build();
}
Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::~Document() = default;
// Nodes point into the tree of their own Impl, so they cannot be copied along. The tree is copied
// and the model built anew from it.
Document::Document(const Document& other) : impl_(std::make_unique<Impl>()) {
  impl_->tree = other.impl_->tree;
  impl_->build();
}
Document& Document::operator=(const Document& other) {
  // The copy is complete before the move assignment touches this document, so a copy that throws
  // leaves it unchanged.
  if (this != &other) *this = Document(other);
  return *this;
}
// Moving hands over the whole Impl, so the node pointers stay valid. The source is left without
// one and may then only be assigned to or destroyed.
Document::Document(Document&& other) noexcept = default;
Document& Document::operator=(Document&& other) noexcept = default;

std::expected<Document, ParseError> Document::parse(std::string_view text) {
  auto impl = std::make_unique<Impl>();
  try {
    impl->tree = syntax::parse_tree(text);
    impl->build();
  } catch (const SyntaxFailure& f) {
    ParseError e;
    std::size_t at = std::min(f.offset, text.size());
    // The search starts one before the offset, so a failure at a line break itself is reported on
    // the line that it ends. Offset 0 is handled apart because the subtraction would wrap around.
    std::size_t line_start = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    e.line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    e.column = 1;
    // UTF-8 continuation bytes are skipped, so the column counts code points: a two-byte letter
    // before the failure moves it by one.
    for (std::size_t i = line_start; i < at; ++i)
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++e.column;
    std::size_t line_end = text.find('\n', line_start);
    std::string_view line = text.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos : line_end - line_start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    e.line_text = std::string(line);
    e.description = f.description;
    return std::unexpected(std::move(e));
  }
  return Document(std::move(impl));
}

std::string Document::render() const {
  std::string out;
  syntax::render_tree(impl_->tree, out);
  return out;
}

Kind Document::kind(const Path& path) const {
  const Node* n = impl_->find(path);
  return n ? n->kind : Kind::Missing;
}

std::optional<Value> Document::get(const Path& path) const {
  const Node* n = impl_->find(path);
  if (!n) return std::nullopt;
  return Impl::to_value(n);
}

std::optional<std::int64_t> Document::get_integer(const Path& path) const {
  const Node* n = impl_->find(path);
  // The kind is tested before the value is read, so the accessor matches what is stored. Nothing
  // is converted: an integer asked for by get_float gives nothing, and the same goes for the other
  // typed reads.
  if (!n || n->kind != Kind::Integer) return std::nullopt;
  return *n->value->scalar.as_integer();
}
std::optional<std::string> Document::get_string(const Path& path) const {
  const Node* n = impl_->find(path);
  if (!n || n->kind != Kind::String) return std::nullopt;
  return *n->value->scalar.as_string();
}
std::optional<double> Document::get_float(const Path& path) const {
  const Node* n = impl_->find(path);
  if (!n || n->kind != Kind::Float) return std::nullopt;
  return *n->value->scalar.as_float();
}
std::optional<bool> Document::get_bool(const Path& path) const {
  const Node* n = impl_->find(path);
  if (!n || n->kind != Kind::Boolean) return std::nullopt;
  return *n->value->scalar.as_bool();
}
std::vector<std::string> Document::keys(const Path& path) const {
  std::vector<std::string> out;
  const Node* n = impl_->find(path);
  if (n && is_table(n->kind))
    for (const auto& [k, c] : n->children) out.push_back(k);
  return out;
}
std::size_t Document::size(const Path& path) const {
  const Node* n = impl_->find(path);
  // A missing path, a table and an empty array all give 0; kind() tells them apart.
  return n && (n->kind == Kind::Array || n->kind == Kind::ArrayOfTables) ? n->elements.size() : 0;
}

namespace {

// Runs an edit on the document's tree, then re-reads the rendered text. A failed edit or a text
// that does not read back leaves the document as it was.
template <class F>
auto apply_edit(std::unique_ptr<Document::Impl>& impl, F&& f) -> decltype(f(*impl)) {
  // The edit works on the live tree because its nodes point into it, so the way back is this copy.
  // An edit may fail after it has changed something, hence the restore on that path too.
  syntax::Tree backup = impl->tree;
  auto result = f(*impl);
  auto restore = [&] {
    impl->tree = std::move(backup);
    // The nodes still refer to the edited tree at this point, so the model has to be built again
    // after the tree is put back.
    impl->build();
  };
  if (!result) {
    restore();
    return result;
  }
  std::string text;
  syntax::render_tree(impl->tree, text);
  auto fresh = std::make_unique<Document::Impl>();
  try {
    fresh->tree = syntax::parse_tree(text);
    // Building the model matters as much as parsing: a duplicate key or a table defined twice is
    // found only here.
    fresh->build();
  } catch (const SyntaxFailure& f) {
    restore();
    return std::unexpected(EditError{"the edit would make the document invalid: " + f.description});
  }
  // Every node pointer taken before the edit is invalid from here on. Results must be plain data,
  // such as the index that append_in_place keeps.
  impl = std::move(fresh);
  return result;
}

// Where a path that does not exist yet branches off from what does.
struct Target {
  Node* ancestor;           // deepest existing node on the path
  std::size_t depth;        // its path length
};

}  // namespace

static std::expected<Target, EditError> missing_target(const Document::Impl& im, const Path& path) {
  // Expects a non-empty path that was not found. Shorter and shorter prefixes are tried, and the
  // empty one finds the root, so an ancestor is found in every case.
  std::size_t k = path.size();
  Node* a = nullptr;
  while (k-- > 0) {
    a = im.find(std::span(path).first(k));
    if (a) break;
  }
  // Everything below the ancestor must be a key, because setting a path cannot create array
  // entries. If `a` is an array with two items, `a[5].b` is refused with the message that `a[5]`
  // does not exist.
  for (std::size_t i = k; i < path.size(); ++i)
    if (path[i].is_index())
      return std::unexpected(EditError{quoted(std::span(path).first(i + 1)) + " does not exist"});
  auto ap = std::span(path).first(k);
  if (a->kind == Kind::ArrayOfTables)
    return std::unexpected(EditError{quoted(ap) + " is an array of tables"});
  if (!is_table(a->kind)) return std::unexpected(EditError{quoted(ap) + " is not a table"});
  return Target{a, k};
}

// The second test covers dotted tables within an inline table, whose own kind does not show where
// they live.
static bool inside_inline(const Node* a) { return a->kind == Kind::InlineTable || a->container != nullptr; }

static void add_into_inline(Node* a, const Path& path, const Value& value) {
  // An inline table node holds its own entries; a dotted table inside one adds to its container.
  ValueNode* t = a->kind == Kind::InlineTable ? a->value : a->container;
  // For `t = { a.b = 1 }` and a new `t.a.c`, the ancestor is the dotted table `t.a` with base
  // depth 1, so `a.c` is added to the braces of `t`. Starting at the ancestor's own depth would
  // write a bare `c` there.
  std::size_t base = a->kind == Kind::InlineTable ? a->path.size() : a->base_depth;
  std::vector<std::string> parts;
  for (std::size_t i = base; i < path.size(); ++i) parts.push_back(path[i].key());
  Document::Impl::add_inline_entry(*t, std::move(parts), value);
}

namespace {

// A non-empty array of tables only: such an array can be written as `[[header]]` sections.
bool is_array_of_tables(const Value& value) {
  const Value::Array* a = value.as_array();
  // The empty array is turned away explicitly: all_of would accept it, yet no `[[header]]` could
  // stand for an array without entries.
  if (!a || a->empty()) return false;
  return std::all_of(a->begin(), a->end(), [](const Value& e) { return e.as_table() != nullptr; });
}

Path child_path(const Path& base, PathSegment segment) {
  Path out = base;
  out.push_back(std::move(segment));
  return out;
}

// Writes the entries of `table` one by one into the table at `base`, each in whichever form reads
// back (a deep table value falls back to header form in set and append in its turn).
std::expected<void, EditError> write_entries(Document& doc, const Path& base, const Value::Table& table) {
  // Stops at the first error with the earlier entries already written, so callers pass a copy of
  // the document and drop it on failure.
  for (const auto& [key, entry] : table) {
    const Path at = child_path(base, key);
    if (is_array_of_tables(entry)) {
      for (const Value& element : *entry.as_array()) {
        if (auto r = doc.append(at, element); !r) return std::unexpected(r.error());
      }
    } else if (auto r = doc.set(at, entry); !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

// Inline form nests every level of a value inside one line, and the reader bounds that nesting; a
// table nested deeper than the bound is written as header sections instead, so that anything a
// document holds (a deep `[[a.b…]]` header, say) can be written again and read back.
std::expected<void, EditError> Document::set(const Path& path, const Value& value) {
  // The plain edit is tried first, and its failure leaves the document untouched. The header form
  // is an option only for a table value at a path that does not exist yet.
  auto inline_form = set_in_place(path, value);
  if (inline_form || !value.as_table() || contains(path)) return inline_form;
  Document copy = *this;
  // If the header form fails as well, the first error is returned, since that one describes the
  // edit the caller asked for.
  if (!copy.ensure_table(path) || !write_entries(copy, path, *value.as_table())) return inline_form;
  *this = std::move(copy);
  return {};
}

std::expected<std::size_t, EditError> Document::append(const Path& path, const Value& value) {
  auto inline_form = append_in_place(path, value);
  // An empty table has no depth to get rid of, so the header form could not help it.
  if (inline_form || !value.as_table() || value.as_table()->empty()) return inline_form;
  Document copy = *this;
  // An empty table is appended first, just to create the entry's header and learn its index; the
  // contents are then written below that path. If this produced an array inside a line instead,
  // there is no header to write under and the first error stands.
  auto index = copy.append_in_place(path, Value(Value::Table{}));
  if (!index || copy.kind(path) != Kind::ArrayOfTables) return inline_form;
  if (!write_entries(copy, child_path(path, *index), *value.as_table())) return inline_form;
  *this = std::move(copy);
  return *index;
}

std::expected<void, EditError> Document::set_in_place(const Path& path, const Value& value) {
  if (path.empty()) return std::unexpected(EditError{"cannot replace the root table"});
  auto r = apply_edit(impl_, [&](Impl& im) -> std::expected<void, EditError> {
    // An existing value is replaced where it stands, so its key, spacing and the comment behind it
    // stay. Tables made of headers or dotted keys have no single place to replace and are refused.
    if (Node* n = im.find(path)) {
      if (n->kind == Kind::ArrayOfTables) return std::unexpected(EditError{quoted(path) + " is an array of tables"});
      if (is_table(n->kind) && n->kind != Kind::InlineTable)
        return std::unexpected(EditError{quoted(path) + " is a table"});
      *n->value = syntax::make_value_node(value);
      return {};
    }
    auto t = missing_target(im, path);
    if (!t) return std::unexpected(t.error());
    Node* a = t->ancestor;
    if (inside_inline(a)) {
      add_into_inline(a, path, value);
      return {};
    }
    std::size_t rest = path.size() - t->depth;
    // These ancestors have a section that can take the key directly. The rest need a header: a
    // path with more missing levels, or an implicit parent without a section of its own.
    if (a->kind == Kind::DottedTable || (a->kind == Kind::Table && rest == 1)) {
      std::vector<std::string> parts;
      // A dotted table is extended in the section that defined it, with the key spelled from that
      // section's table. With `a.b = 1` under `[s]`, setting `s.a.c` writes `a.c` there.
      std::size_t base = a->kind == Kind::DottedTable ? a->base_depth : t->depth;
      for (std::size_t i = base; i < path.size(); ++i) parts.push_back(path[i].key());
      im.insert_entry(static_cast<std::size_t>(a->section), parts, value);
      return {};
    }
    // In an empty document, setting `x.y.z` creates `[x.y]` and puts `z` in it; `x` then exists as
    // an implicit table. The position is worked out before the insertion, while the section paths
    // still match the tree.
    auto table_path = std::span(path).first(path.size() - 1);
    std::size_t s = im.insert_section(im.header_position(table_path), table_path, false);
    im.insert_entry(s, {path.back().key()}, value);
    return {};
  });
  return r;
}

std::expected<bool, EditError> Document::remove(const Path& path) {
  if (path.empty()) return std::unexpected(EditError{"cannot remove the root table"});
  // A missing path is not an error: false tells the caller that nothing changed, and the cost of
  // an edit is saved.
  if (!impl_->find(path)) return false;
  auto r = apply_edit(impl_, [&](Impl& im) -> std::expected<void, EditError> {
    Node* n = im.find(path);
    // Only the items of an array have an array as their container, so `item` is the position to
    // remove. Keys in an inline table are matched by the part of the path after its base depth,
    // and everything else is spread over sections.
    if (n->container && n->container->kind == ValueKind::Array) {
      Impl::remove_item(*n->container, n->item);
    } else if (n->container) {
      Impl::remove_inline_entries(*n->container, std::span(path).subspan(n->base_depth));
    } else {
      im.remove_section_level(path);
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return true;
}

std::expected<void, EditError> Document::move_to_end(const Path& path, const std::string& new_key) {
  if (path.empty() || path.back().is_index()) return std::unexpected(EditError{"only a key can be moved"});
  Path target(path.begin(), path.end() - 1);
  target.emplace_back(new_key);
  // The new key must be free, which also refuses a move under the same name, as the entry itself
  // occupies it.
  if (contains(target)) return std::unexpected(EditError{quoted(target) + " already exists"});
  return apply_edit(impl_, [&](Impl& im) -> std::expected<void, EditError> {
    const Node* n = im.find(path);
    if (!n) return std::unexpected(EditError{quoted(path) + " does not exist"});
    // Only one whole line can be moved. Entries inside braces or brackets, and tables built from
    // headers or dotted keys, are no such line; an inline table is, and goes along with its
    // contents.
    if (n->container || n->kind == Kind::ArrayOfTables || (is_table(n->kind) && n->kind != Kind::InlineTable)) {
      return std::unexpected(EditError{quoted(path) + " is not a key of a standard table"});
    }
    const auto at = im.entry_at(path);
    if (!at) return std::unexpected(EditError{quoted(path) + " is not a key of a standard table"});
    im.move_entry_to_end(at->first, at->second, new_key);
    return {};
  });
}

std::expected<void, EditError> Document::ensure_table(const Path& path) {
  // Any kind of table will do, even an implicit one, and then the text is left unchanged.
  if (Node* n = impl_->find(path)) {
    if (is_table(n->kind)) return {};
    return std::unexpected(EditError{quoted(path) + " is not a table"});
  }
  return apply_edit(impl_, [&](Impl& im) -> std::expected<void, EditError> {
    auto t = missing_target(im, path);
    if (!t) return std::unexpected(t.error());
    if (inside_inline(t->ancestor)) {
      // No header can reach into braces, so an empty inline table is added there instead.
      add_into_inline(t->ancestor, path, Value(Value::Table{}));
      return {};
    }
    im.insert_section(im.header_position(path), path, false);
    return {};
  });
}

std::expected<std::size_t, EditError> Document::append_in_place(const Path& path, const Value& value) {
  if (path.empty()) return std::unexpected(EditError{"the root table is not an array"});
  // Stays 0 when the array is created by this call, as the new value is then its first entry.
  std::size_t index = 0;
  auto r = apply_edit(impl_, [&](Impl& im) -> std::expected<void, EditError> {
    const Value::Table* table = value.as_table();
    // Dereferences `table`, so it may run only where the value is known to be a table; both uses
    // come after that check.
    auto fill = [&](std::size_t s) {
      for (const auto& [k, v] : *table) im.insert_entry(s, {k}, v);
    };
    if (Node* n = im.find(path)) {
      if (n->kind == Kind::Array) {
        index = n->elements.size();
        im.append_item(*n->value, value);
        return {};
      }
      if (n->kind != Kind::ArrayOfTables) return std::unexpected(EditError{quoted(path) + " is not an array"});
      if (!table) return std::unexpected(EditError{quoted(path) + " is an array of tables: only a table can be added"});
      index = n->elements.size();
      // The new entry goes after the last section below the array, sub-tables included. Placed
      // right after the last `[[a]]`, it would take over an `[a.b]` that belongs to the entry
      // before it.
      fill(im.insert_section(im.after_last_section_under(path), path, true));
      return {};
    }
    auto t = missing_target(im, path);
    if (!t) return std::unexpected(t.error());
    // A value that is not a table, or a place within an inline table, cannot use `[[header]]`
    // form, so an array holding this one value is written instead. The branches below choose its
    // place much as set_in_place does.
    if (!table || inside_inline(t->ancestor)) {
      Value arr(Value::Array{value});
      if (inside_inline(t->ancestor)) {
        add_into_inline(t->ancestor, path, arr);
      } else if (path.size() - t->depth == 1 || t->ancestor->kind == Kind::DottedTable) {
        Node* a = t->ancestor;
        std::size_t base = a->kind == Kind::DottedTable ? a->base_depth : t->depth;
        std::vector<std::string> parts;
        for (std::size_t i = base; i < path.size(); ++i) parts.push_back(path[i].key());
        // An implicit parent has no section to insert into, so it gets its own header first and
        // the array goes below that.
        if (a->kind == Kind::ImplicitTable) {
          std::size_t s = im.insert_section(im.header_position(a->path), a->path, false);
          im.insert_entry(s, parts, arr);
        } else {
          im.insert_entry(static_cast<std::size_t>(a->section), parts, arr);
        }
      } else {
        auto table_path = std::span(path).first(path.size() - 1);
        std::size_t s = im.insert_section(im.header_position(table_path), table_path, false);
        im.insert_entry(s, {path.back().key()}, arr);
      }
      return {};
    }
    // Missing parents need no headers of their own; reading `[[x.y]]` back creates `x` as an
    // implicit table.
    fill(im.insert_section(im.header_position(path), path, true));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return index;
}

std::string path_to_string(std::span<const PathSegment> path) {
  std::string out;
  for (const auto& seg : path) {
    if (seg.is_index()) {
      out += '[' + std::to_string(seg.index()) + ']';
    } else {
      // The dot comes only between parts, and an index joins on without one, which gives forms
      // such as `a[1].b`.
      if (!out.empty()) out += '.';
      out += key_to_toml(seg.key());
    }
  }
  return out;
}

std::string ParseError::message() const {
  std::string out = "TOML parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
                    ": " + description;
  if (!line_text.empty()) {
    // The caret line starts with as many blanks as the line number has digits, so both bars line
    // up. With column 5, four blanks follow the bar and the caret stands under the fifth
    // character.
    std::string num = std::to_string(line);
    out += "\n" + num + " | " + line_text + "\n" + std::string(num.size(), ' ') + " | ";
    out += std::string(column > 0 ? column - 1 : 0, ' ') + "^";
  }
  return out;
}

}  // namespace tovel::toml
