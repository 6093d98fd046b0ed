/*
 * Reads the values of a link preview out of a downloaded page. read_preview_page decodes and
 * shortens the body, thins it with drop_deep_tags, lets Gumbo parse the rest, then takes elements
 * from find_elements and their text from content_of and inner_text. The walks over the tree keep
 * their own stacks instead of recursing. Element pointers and attribute views belong to the parse
 * output and must not outlive it; the returned values are copies.
 */
#include "src/services/link_preview_page.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <vector>

#include "src/codec/utf8.h"

namespace ostrel::services {
namespace {

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// These have no end tag, so counting them would make 600 line breaks side by side look 600 levels
// deep.
bool is_void_element(std::string_view name) {
  static constexpr std::array<std::string_view, 16> kVoid = {"area", "base",  "br",    "col",   "embed",  "hr",
                                                             "img",  "input", "link",  "meta",  "param",  "source",
                                                             "track", "wbr",  "basefont", "keygen"};
  return std::any_of(kVoid.begin(), kVoid.end(), [&](std::string_view v) { return ieq(name, v); });
}

// drop_deep_tags does not look for tags inside these: a "<div>" in a script string would raise the
// depth with nothing to lower it.
bool is_raw_text_element(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kRaw = {"script", "style",    "textarea", "title",    "xmp",
                                                           "iframe", "noembed", "noframes", "plaintext"};
  return std::any_of(kRaw.begin(), kRaw.end(), [&](std::string_view v) { return ieq(name, v); });
}

// End of the tag that starts at `from` ('<'): the index after its '>',
// quotes respected; html.size() when it never closes.
std::size_t tag_end(std::string_view html, std::size_t from) {
  char quote = 0;
  for (std::size_t i = from + 1; i < html.size(); ++i) {
    const char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return html.size();
}

// `from` is the index of the name's first letter, not of the '<'. The letter case stays as
// written, so compare the result with ieq.
std::string_view tag_name(std::string_view html, std::size_t from) {
  std::size_t end = from;
  while (end < html.size() && (std::isalnum(static_cast<unsigned char>(html[end])) || html[end] == '-')) ++end;
  return html.substr(from, end - from);
}

// Index of the end tag "</name" at or after `from`, letter case ignored.
std::size_t find_end_tag(std::string_view html, std::size_t from, std::string_view name) {
  for (std::size_t i = html.find("</", from); i != std::string_view::npos; i = html.find("</", i + 2)) {
    if (ieq(html.substr(i + 2, name.size()), name)) return i;
  }
  return html.size();
}

std::string_view attribute(const GumboElement& el, const char* name) {
  const GumboAttribute* attr = gumbo_get_attribute(&el.attributes, name);
  return attr ? std::string_view(attr->value) : std::string_view();
}

bool has_attribute(const GumboElement& el, const char* name) { return gumbo_get_attribute(&el.attributes, name); }

// Blank text becomes no value, which lets read_preview_page go on to its fall-backs.
std::optional<std::string> trimmed(std::string_view s) {
  const std::string_view t = codec::trim_white_space(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// All text inside `node`, in document order.
std::string inner_text(const GumboNode* node) {
  std::string out;
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
      const GumboVector& kids = n->v.element.children;
      // Pushed last to first, so that the first child is popped next and the text stays in order.
      for (unsigned i = kids.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(kids.data[i - 1]));
    } else if (n->type != GUMBO_NODE_COMMENT && n->type != GUMBO_NODE_DOCUMENT) {
      out += n->v.text.text;
    }
  }
  return out;
}

// Null where nothing matched. The order of kOg fixes the indexes of `og` that read_preview_page
// uses: 0 title, 1 description, 2 image, 3 site name. Change both together.
struct Finds {
  static constexpr std::array<const char*, 4> kOg = {"og:title", "og:description", "og:image", "og:site_name"};
  std::array<const GumboElement*, 4> og{};
  const GumboElement* description = nullptr;
  const GumboNode* title = nullptr;
};

// One walk in document order, keeping the first match of each look-up.
Finds find_elements(const GumboNode* root) {
  Finds f;
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    const GumboVector* kids = nullptr;
    if (n->type == GUMBO_NODE_DOCUMENT) {
      kids = &n->v.document.children;
    } else if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
      const GumboElement& el = n->v.element;
      kids = &el.children;
      if (el.tag == GUMBO_TAG_META) {
        const GumboAttribute* property = gumbo_get_attribute(&el.attributes, "property");
        for (std::size_t i = 0; property && i < Finds::kOg.size(); ++i) {
          // The first element with the property wins even if its content is blank; a later
          // duplicate is not looked at.
          if (!f.og[i] && std::string_view(property->value) == Finds::kOg[i]) f.og[i] = &el;
        }
        if (!f.description && attribute(el, "name") == "description" && has_attribute(el, "name")) f.description = &el;
      } else if (el.tag == GUMBO_TAG_TITLE && !f.title) {
        f.title = n;
      }
    }
    if (kids) {
      for (unsigned i = kids->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(kids->data[i - 1]));
    }
  }
  return f;
}

// Accepts null, so the caller can pass each look-up's result without checking whether it matched.
std::optional<std::string> content_of(const GumboElement* el) {
  if (!el || !has_attribute(*el, "content")) return std::nullopt;
  return trimmed(attribute(*el, "content"));
}

// Must name the same options as the parse, since Gumbo frees through the allocator they hold.
struct OutputDeleter {
  void operator()(GumboOutput* out) const { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};

}  // namespace

// Copies the page piece by piece while counting open elements. Take max_depth 1 and a div holding
// a p with text: the div is depth 1 and kept, the p is depth 2 and dropped, the text is copied,
// the p's end tag goes at depth 2 and the div's stays at depth 1.
std::string drop_deep_tags(std::string_view html, std::size_t max_depth) {
  std::string out;
  out.reserve(html.size());
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= html.size()) break;
    out.append(html.substr(i, lt - i));
    const char next = html[lt + 1];
    std::size_t end;
    bool keep = true;
    if (html.substr(lt, 4) == "<!--") {
      const std::size_t close = html.find("-->", lt + 4);
      end = close == std::string_view::npos ? html.size() : close + 3;
    } else if (next == '!' || next == '?') {
      end = tag_end(html, lt);
    } else if (next == '/' && lt + 2 < html.size() && std::isalpha(static_cast<unsigned char>(html[lt + 2]))) {
      end = tag_end(html, lt);
      // The depth is tested before it is lowered, so an end tag is judged at the level it closes.
      // At depth 0 a stray end tag is kept and the unsigned count cannot wrap.
      if (!is_void_element(tag_name(html, lt + 2)) && depth > 0) {
        keep = depth <= max_depth;
        --depth;
      }
    } else if (std::isalpha(static_cast<unsigned char>(next))) {
      const std::string_view name = tag_name(html, lt + 1);
      end = tag_end(html, lt);
      const bool self_closing = end >= 2 && html[end - 2] == '/';
      if (is_raw_text_element(name)) {
        // Its content is text up to its own end tag: copied whole at any
        // depth, since it nests nothing.
        const std::size_t close = find_end_tag(html, end, name);
        // Without an end tag `close` is html.size(), and the rest of the page is copied as this
        // element's text.
        end = close < html.size() ? tag_end(html, close) : close;
      } else if (!is_void_element(name) && !self_closing) {
        ++depth;
        keep = depth <= max_depth;
      }
    } else {
      // A '<' that starts no tag, as in "a < b", is copied alone as text.
      end = lt + 1;
    }
    if (keep) out.append(html.substr(lt, end - lt));
    i = end;
  }
  if (i < html.size()) out.append(html.substr(i));
  return out;
}

PreviewPageValues read_preview_page(std::string_view body) {
  std::string text = codec::to_utf8_lossy(body);
  // The limit applies to decoded bytes. text[cut] is the first byte to go, and while it is a
  // continuation byte the cut moves back: a three-byte character starting at 524287 moves it from
  // 524288 to 524287, so that character goes whole.
  if (text.size() > kPreviewTextLimit) {
    std::size_t cut = kPreviewTextLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  const std::string html = drop_deep_tags(text);
  std::unique_ptr<GumboOutput, OutputDeleter> doc(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
  PreviewPageValues values;
  if (!doc) return values;
  const Finds f = find_elements(doc->document);
  values.title = content_of(f.og[0]);
  if (!values.title && f.title) values.title = trimmed(inner_text(f.title));
  values.description = content_of(f.og[1]);
  if (!values.description) values.description = content_of(f.description);
  values.image = content_of(f.og[2]);
  values.site_name = content_of(f.og[3]);
  return values;
}

}  // namespace ostrel::services
