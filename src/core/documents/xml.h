// The one XML reader of the Word document parts: expat over a text held in memory, built into a
// read-only tree with namespaces resolved and the byte range of every element and text node.
// It never processes a document type declaration (any, even an empty one, is refused, so no
// entity is ever declared and nothing outside the text is read), resolves only the predefined
// entities and character references, and stops at a fixed number of nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zorvik::documents {

// The transitional WordprocessingML main namespace.
inline constexpr std::string_view kWordNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
// Elements, text nodes, comments and processing instructions together.
inline constexpr std::size_t kMaxXmlNodes = 500000;

inline constexpr std::uint32_t kNoNode = UINT32_MAX;

struct XmlNode {
  enum class Kind : std::uint8_t { element, text };
  Kind kind = Kind::element;
  std::uint32_t parent = kNoNode;
  std::uint32_t first_child = kNoNode;
  std::uint32_t next_sibling = kNoNode;
  // Elements: the index of the (namespace, local name) pair in `XmlTree::names`.
  std::uint32_t name = 0;
  // Elements: the attributes [attributes_begin, attributes_end) of `XmlTree::attributes`.
  std::uint32_t attributes_begin = 0;
  std::uint32_t attributes_end = 0;
  // The half-open byte range in the parsed text: an element from the "<" of its start tag to the
  // end of its end tag; a text node over everything it was read from, references and CDATA
  // markers included.
  std::size_t start = 0;
  std::size_t end = 0;
  // Text nodes: the character data with references resolved.
  std::string text;
};

struct XmlName {
  std::string ns;  // empty: no namespace
  std::string local;
};

struct XmlAttribute {
  XmlName name;
  std::string value;
};

// Nodes in document order (each before its children); node 0 is the document element.
struct XmlTree {
  std::vector<XmlNode> nodes;
  std::vector<XmlName> names;
  std::vector<XmlAttribute> attributes;
  // The namespace declarations written on the document element, in the order written:
  // (prefix, empty for the default namespace; namespace).
  std::vector<std::pair<std::string, std::string>> root_namespaces;

  bool is_element(std::uint32_t node, std::string_view ns, std::string_view local) const;
  bool is_word_element(std::uint32_t node, std::string_view local) const {
    return is_element(node, kWordNamespace, local);
  }
  // The value of the element's attribute of that name, or none.
  std::optional<std::string_view> attribute(std::uint32_t node, std::string_view ns, std::string_view local) const;
  std::optional<std::string_view> word_attribute(std::uint32_t node, std::string_view local) const {
    return attribute(node, kWordNamespace, local);
  }
};

// Parses the text safely. Every failure, a document type declaration and more than
// `kMaxXmlNodes` nodes included, is "invalid_docx": "<part name> is not safe, well-formed XML: "
// and the reader's text.
Result<XmlTree> parse_docx_part_xml(std::string_view text, std::string_view part_name);

// What a pass over a part sees, in document order, when it needs no tree: the same nodes with
// the same byte ranges and the same refusals as `parse_docx_part_xml`, without holding them.
class XmlNodeHandler {
 public:
  virtual ~XmlNodeHandler() = default;
  virtual void start_element(std::string_view ns, std::string_view local, std::size_t start) = 0;
  virtual void end_element(std::size_t end) = 0;
  // A whole text node of the open element, its references resolved.
  virtual void text(std::string&& text, std::size_t start, std::size_t end) = 0;
};

Result<void> read_docx_part_xml(std::string_view text, std::string_view part_name, XmlNodeHandler& handler);

}  // namespace zorvik::documents
