/*
 * Builds `ExportNode` trees by hand and compares the rendered HTML with exact strings. It covers
 * the separate escaping rules for text, plain attributes and URL attributes, trees too deep for
 * recursion, and the prefix made from a hash for ids.
 */
#include "features/export/node.hpp"

#include <gtest/gtest.h>

namespace tovel::exports {
namespace {

// `url` picks the escaping rule, so the same value can be tried both as a plain attribute and as
// an address.
ExportNode with_attr(std::string name, std::string value, bool url) {
  ExportNode a = ExportNode::element("a");
  a.push_attr(std::move(name), std::move(value), url);
  return a;
}

TEST(ExportNodeTest, RendersAndEscapes) {
  struct Case {
    const char* name;
    ExportNode node;
    std::string html;
  };
  ExportNode nested = ExportNode::element("p");
  nested.set_attr("class", "x").push_child(text_node("a<b")).push_child(ExportNode::raw("<i>&</i>"));
  ExportNode replaced = ExportNode::element("span");
  // Setting `id` a second time changes its value but keeps its place before `title`; the last case
  // checks that order.
  replaced.set_attr("id", "one").set_attr("title", "t").set_attr("id", "two");
  // A double quote becomes `&quot;` in a plain attribute but `&#x22;` in a URL, where spaces and
  // control characters are also percent-encoded. The literal is split after `\x01` because the `e`
  // would otherwise be read as a further hex digit. An `img` built as a void element gets no end
  // tag, while `br` built with `element` does.
  const Case cases[] = {
      {"text keeps quotes", text_node("say \"hi\" & 'bye' <x>"), "say \"hi\" &amp; 'bye' &lt;x&gt;"},
      {"plain attribute", with_attr("title", "a\"b'c&<>", false), "<a title=\"a&quot;b&#39;c&amp;&lt;&gt;\"></a>"},
      {"url attribute quotes", with_attr("href", "a b\"", true), "<a href=\"a%20b&#x22;\"></a>"},
      {"url attribute apostrophe and amp", with_attr("href", "x'y&z", true), "<a href=\"x&#x27;y&amp;z\"></a>"},
      {"url controls", with_attr("href", "a\tb\nc\rd\x01" "e\x7f", true), "<a href=\"a%09b%0Ac%0Dd%01e%7F\"></a>"},
      {"url keeps non-ASCII", with_attr("src", "caf\u00e9.png", true), "<a src=\"caf\u00e9.png\"></a>"},
      {"empty element", ExportNode::element("ul"), "<ul></ul>"},
      {"void img", ExportNode::void_element_of("img").push_attr("src", "p.png", true), "<img src=\"p.png\">"},
      {"raw verbatim", ExportNode::raw("<svg a='1'>&amp;\"</svg>"), "<svg a='1'>&amp;\"</svg>"},
      {"fragment", ExportNode::fragment({text_node("a"), ExportNode::element("br"), text_node("b")}), "a<br></br>b"},
      {"nested", nested, "<p class=\"x\">a&lt;b<i>&</i></p>"},
      {"set_attr replaces in place", replaced, "<span id=\"two\" title=\"t\"></span>"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_export_node(c.node), c.html) << c.name;
}

TEST(ExportNodeTest, EscapeFunctionsMatchRendering) {
  EXPECT_EQ(escape_html_text("\"'&"), "\"'&amp;");
  EXPECT_EQ(escape_html_attribute("\"'&"), "&quot;&#39;&amp;");
  EXPECT_EQ(escape_html_url("\"' \x7f"), "&#x22;&#x27;%20%7F");
}

// Rendering and the destruction of `root` at the end both have to cope with 200,000 levels; one
// stack frame per level could exhaust the stack.
TEST(ExportNodeTest, DeepTreesRenderAndDropWithoutRecursion) {
  constexpr int kDepth = 200000;
  ExportNode root = ExportNode::element("ul");
  ExportNode* at = &root;
  for (int i = 0; i < kDepth; ++i) {
    at->push_child(ExportNode::element("li"));
    // The pointer stays valid because a node gets its one child before the walk moves down, and
    // its list is not added to again.
    at = &at->children.back();
  }
  at->push_child(text_node("leaf"));
  const std::string html = render_export_node(root);
  // 9 characters for the list, 200,000 × 9 for the items and 4 for `leaf` make 1,800,013.
  EXPECT_EQ(html.size(), std::string("<ul></ul>").size() + kDepth * std::string("<li></li>").size() + 4);
  EXPECT_TRUE(html.starts_with("<ul><li><li>"));
  EXPECT_TRUE(html.ends_with("</li></li></ul>"));
  EXPECT_NE(html.find("<li>leaf</li></li>"), std::string::npos);
}

TEST(ExportNodeTest, IdPrefixTakesEightCharacters) {
  const std::string sha(64, 'a');
  struct Case {
    std::string hash;
    std::string prefix;
  };
  // The digits show that the first eight characters are taken, which the run of equal letters
  // cannot. A shorter hash is used whole, and an empty one leaves just `tovel-`.
  const Case cases[] = {
      {sha, "tovel-aaaaaaaa"},
      {"0123456789abcdef", "tovel-01234567"},
      {"abcde", "tovel-abcde"},
      {"", "tovel-"},
  };
  for (const auto& c : cases) EXPECT_EQ(export_id_prefix(c.hash), c.prefix) << c.hash;
  EXPECT_EQ(export_id_prefix(sha).size(), 14u);
}

}  // namespace
}  // namespace tovel::exports
