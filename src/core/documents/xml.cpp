#include "core/documents/xml.h"

#include <expat.h>

#include <climits>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

namespace zorvik::documents {

namespace {

// Expat reports a namespaced name as the namespace, this separator and the local name. A
// namespace that holds the separator is refused by expat itself.
constexpr char kSeparator = '\n';

XmlName split_name(const char* raw) {
  const std::string_view name(raw);
  const auto cut = name.find(kSeparator);
  if (cut == std::string_view::npos) return {std::string(), std::string(name)};
  return {std::string(name.substr(0, cut)), std::string(name.substr(cut + 1))};
}

class TreeBuilder {
 public:
  explicit TreeBuilder(XML_Parser parser) : parser_(parser) {}

  XmlTree tree;
  std::string refusal;  // why the builder stopped the parser, when it did

  void start_element(const char* name, const char** attributes) {
    end_text();
    if (!count_node()) return;
    XmlNode node;
    node.kind = XmlNode::Kind::element;
    node.name = intern(name);
    node.attributes_begin = static_cast<std::uint32_t>(tree.attributes.size());
    for (const char** a = attributes; a[0]; a += 2) tree.attributes.push_back({split_name(a[0]), a[1]});
    node.attributes_end = static_cast<std::uint32_t>(tree.attributes.size());
    node.start = static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_));
    const std::size_t tag_end = node.start + static_cast<std::size_t>(XML_GetCurrentByteCount(parser_));
    const auto index = add(std::move(node));
    open_.push_back({index, kNoNode, tag_end});
  }

  void end_element() {
    end_text();
    if (open_.empty()) return;
    const auto& top = open_.back();
    const auto count = XML_GetCurrentByteCount(parser_);
    // An empty-element tag reports its end with no bytes of its own: it ends with its start tag.
    tree.nodes[top.node].end =
        count > 0 ? static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_)) + static_cast<std::size_t>(count)
                  : top.start_tag_end;
    open_.pop_back();
  }

  void character_data(const char* data, int length) {
    extend_text();
    if (in_text_) tree.nodes[text_node_].text.append(data, static_cast<std::size_t>(length));
  }

  // The markers of a CDATA section belong to the text node they are part of.
  void cdata_marker() { extend_text(); }

  void other_node() {
    end_text();
    count_node();
  }

  void namespace_declared(const char* prefix, const char* uri) {
    if (tree.nodes.empty()) tree.root_namespaces.emplace_back(prefix ? prefix : "", uri ? uri : "");
  }

  void refuse(std::string why) {
    if (refusal.empty()) refusal = std::move(why);
    XML_StopParser(parser_, XML_FALSE);
  }

 private:
  struct Open {
    std::uint32_t node;
    std::uint32_t last_child;
    std::size_t start_tag_end;
  };

  XML_Parser parser_;
  std::vector<Open> open_;
  std::unordered_map<std::string, std::uint32_t> name_index_;
  std::size_t node_count_ = 0;
  bool in_text_ = false;
  std::uint32_t text_node_ = kNoNode;

  bool count_node() {
    if (++node_count_ > kMaxXmlNodes) {
      refuse(fmt::format("the document has more than {} XML nodes", kMaxXmlNodes));
      return false;
    }
    return true;
  }

  std::uint32_t intern(const char* raw) {
    const auto [it, added] = name_index_.try_emplace(raw, static_cast<std::uint32_t>(tree.names.size()));
    if (added) tree.names.push_back(split_name(raw));
    return it->second;
  }

  std::uint32_t add(XmlNode node) {
    const auto index = static_cast<std::uint32_t>(tree.nodes.size());
    if (!open_.empty()) {
      auto& parent = open_.back();
      node.parent = parent.node;
      if (parent.last_child == kNoNode) {
        tree.nodes[parent.node].first_child = index;
      } else {
        tree.nodes[parent.last_child].next_sibling = index;
      }
      parent.last_child = index;
    }
    tree.nodes.push_back(std::move(node));
    return index;
  }

  // The current event's bytes join the open text node, or start one inside an element.
  void extend_text() {
    if (open_.empty()) return;
    const auto at = static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_));
    const auto end = at + static_cast<std::size_t>(XML_GetCurrentByteCount(parser_));
    if (!in_text_) {
      if (!count_node()) return;
      XmlNode node;
      node.kind = XmlNode::Kind::text;
      node.start = at;
      node.end = end;
      text_node_ = add(std::move(node));
      in_text_ = true;
      return;
    }
    auto& node = tree.nodes[text_node_];
    if (at < node.start) node.start = at;
    if (end > node.end) node.end = end;
  }

  void end_text() { in_text_ = false; }
};

TreeBuilder& builder(void* data) { return *static_cast<TreeBuilder*>(data); }

struct ParserCloser {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

}  // namespace

bool XmlTree::is_element(std::uint32_t node, std::string_view ns, std::string_view local) const {
  if (node >= nodes.size() || nodes[node].kind != XmlNode::Kind::element) return false;
  const auto& name = names[nodes[node].name];
  return name.local == local && name.ns == ns;
}

std::optional<std::string_view> XmlTree::attribute(std::uint32_t node, std::string_view ns,
                                                   std::string_view local) const {
  if (node >= nodes.size() || nodes[node].kind != XmlNode::Kind::element) return std::nullopt;
  for (auto i = nodes[node].attributes_begin; i < nodes[node].attributes_end; ++i) {
    const auto& a = attributes[i];
    if (a.name.local == local && a.name.ns == ns) return std::string_view(a.value);
  }
  return std::nullopt;
}

Result<XmlTree> parse_docx_part_xml(std::string_view text, std::string_view part_name) {
  const auto unsafe = [&](std::string_view why) {
    return fail(
        tool_error_with_message("invalid_docx", fmt::format("{} is not safe, well-formed XML: {}", part_name, why)));
  };
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return unsafe("the text is too long");
  // The text is read as UTF-8 whatever its declaration says.
  std::unique_ptr<XML_ParserStruct, ParserCloser> parser(XML_ParserCreateNS("UTF-8", kSeparator));
  if (!parser) return unsafe("the XML reader could not be created");
  XML_Parser p = parser.get();
  TreeBuilder tree_builder(p);
  XML_SetUserData(p, &tree_builder);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetStartDoctypeDeclHandler(p, [](void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    builder(data).refuse("document type declarations are not allowed");
  });
  XML_SetEntityDeclHandler(
      p, [](void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*, const XML_Char*,
            const XML_Char*) { builder(data).refuse("entity declarations are not allowed"); });
  XML_SetElementHandler(
      p, [](void* data, const XML_Char* name, const XML_Char** atts) { builder(data).start_element(name, atts); },
      [](void* data, const XML_Char*) { builder(data).end_element(); });
  XML_SetCharacterDataHandler(p, [](void* data, const XML_Char* s, int len) { builder(data).character_data(s, len); });
  XML_SetCdataSectionHandler(
      p, [](void* data) { builder(data).cdata_marker(); }, [](void* data) { builder(data).cdata_marker(); });
  XML_SetCommentHandler(p, [](void* data, const XML_Char*) { builder(data).other_node(); });
  XML_SetProcessingInstructionHandler(p,
                                      [](void* data, const XML_Char*, const XML_Char*) { builder(data).other_node(); });
  XML_SetStartNamespaceDeclHandler(p, [](void* data, const XML_Char* prefix, const XML_Char* uri) {
    builder(data).namespace_declared(prefix, uri);
  });
  if (XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE) != XML_STATUS_OK) {
    if (!tree_builder.refusal.empty()) return unsafe(tree_builder.refusal);
    return unsafe(fmt::format("{} at line {}, column {}", XML_ErrorString(XML_GetErrorCode(p)),
                              XML_GetCurrentLineNumber(p), XML_GetCurrentColumnNumber(p)));
  }
  if (!tree_builder.refusal.empty()) return unsafe(tree_builder.refusal);
  return std::move(tree_builder.tree);
}

}  // namespace zorvik::documents
