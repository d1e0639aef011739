/*
 * Parses one XML part held in memory with expat and yields either a flat, index-linked node tree
 * or a stream of node events to a caller's handler. Both entry points go through read_part, which
 * wires expat's callbacks to a NodeReader; that class joins text, works out byte offsets and
 * counts nodes, then calls a sink. One sink stores the nodes, the other forwards them. Offsets
 * refer to the input text, so a caller can cut or insert at them. A failure of any kind comes back
 * as one "invalid_docx" error naming the part.
 */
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

// "urn:x\np" splits into "urn:x" and "p"; a name without the separator is in no namespace and gets
// an empty first half. Both views point into `raw`, so they last only as long as expat's buffer
// does.
std::pair<std::string_view, std::string_view> split_raw_name(const char* raw) {
  const std::string_view name(raw);
  const auto cut = name.find(kSeparator);
  if (cut == std::string_view::npos) return {std::string_view(), name};
  return {name.substr(0, cut), name.substr(cut + 1)};
}

XmlName split_name(const char* raw) {
  const auto [ns, local] = split_raw_name(raw);
  return {std::string(ns), std::string(local)};
}

// Turns expat's events into whole nodes with their byte ranges and hands them to `Sink`:
// elements when they start and end, a text node once it is complete (character data, references
// and CDATA sections run together). Counts every node and stops the parser past the limit.
template <class Sink>
class NodeReader {
 public:
  NodeReader(XML_Parser parser, Sink& sink) : parser_(parser), sink_(sink) {}

  std::string refusal;  // why the reader stopped the parser, when it did

  void start_element(const char* name, const char** attributes) {
    // Text before the tag is delivered first, which keeps the sink's nodes in document order.
    end_text();
    if (!count_node()) return;
    const auto start = static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_));
    const std::size_t tag_end = start + static_cast<std::size_t>(XML_GetCurrentByteCount(parser_));
    sink_.start_element(name, attributes, start);
    open_tag_ends_.push_back(tag_end);
  }

  void end_element() {
    end_text();
    if (open_tag_ends_.empty()) return;
    // For "<a/>" at offset 10 the start tag ends at 14 and the end event has a count of 0, so the
    // element ends at 14. For "</a>" at offset 30 the count is 4 and the end is 34.
    const auto count = XML_GetCurrentByteCount(parser_);
    // An empty-element tag reports its end with no bytes of its own: it ends with its start tag.
    sink_.end_element(count > 0
                          ? static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_)) + static_cast<std::size_t>(count)
                          : open_tag_ends_.back());
    open_tag_ends_.pop_back();
  }

  void character_data(const char* data, int length) {
    extend_text();
    // The check matters after extend_text has turned the event down, outside the root or past the
    // node limit: no text node is open then to append to.
    if (in_text_) text_.append(data, static_cast<std::size_t>(length));
  }

  // The markers of a CDATA section belong to the text node they are part of.
  void cdata_marker() { extend_text(); }

  // Comments and processing instructions count towards the limit but never reach the sink. They
  // still split text: "a<!--x-->b" gives two text nodes.
  void other_node() {
    end_text();
    count_node();
  }

  void namespace_declared(const char* prefix, const char* uri) { sink_.namespace_declared(prefix, uri); }

  void refuse(std::string why) {
    // The first reason is kept because expat may deliver further callbacks after being stopped.
    // XML_FALSE makes the stop final, so XML_Parse returns an error and read_part reports this
    // reason.
    if (refusal.empty()) refusal = std::move(why);
    XML_StopParser(parser_, XML_FALSE);
  }

 private:
  XML_Parser parser_;
  Sink& sink_;
  // One entry per open element, holding the offset just past its start tag. An empty stack also
  // means the reader is outside the root.
  std::vector<std::size_t> open_tag_ends_;
  std::size_t node_count_ = 0;
  bool in_text_ = false;
  std::string text_;
  std::size_t text_start_ = 0;
  std::size_t text_end_ = 0;

  bool count_node() {
    if (++node_count_ > kMaxXmlNodes) {
      refuse(fmt::format("the document has more than {} XML nodes", kMaxXmlNodes));
      return false;
    }
    return true;
  }

  // The current event's bytes join the open text node, or start one inside an element.
  void extend_text() {
    if (open_tag_ends_.empty()) return;
    const auto at = static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_));
    const auto end = at + static_cast<std::size_t>(XML_GetCurrentByteCount(parser_));
    if (!in_text_) {
      if (!count_node()) return;
      text_.clear();
      text_start_ = at;
      text_end_ = end;
      in_text_ = true;
      return;
    }
    // Widens the range over each event. "x&amp;y" at offset 20 arrives as 20-21, 21-26 and 26-27,
    // giving the range 20-27 for the three characters "x&y"; the range can thus be longer than the
    // text.
    if (at < text_start_) text_start_ = at;
    if (end > text_end_) text_end_ = end;
  }

  void end_text() {
    if (!in_text_) return;
    in_text_ = false;
    sink_.text(std::move(text_), text_start_, text_end_);
    text_ = std::string();
  }
};

// Builds the read-only tree from the nodes as they come.
class TreeSink {
 public:
  XmlTree tree;

  void start_element(const char* name, const char** attributes, std::size_t start) {
    XmlNode node;
    node.kind = XmlNode::Kind::element;
    node.name = intern(name);
    node.attributes_begin = static_cast<std::uint32_t>(tree.attributes.size());
    // Attributes of all elements share one vector, and each element owns a half-open slice. If the
    // first has two and the second one, the slices are [0, 2) and [2, 3).
    for (const char** a = attributes; a[0]; a += 2) tree.attributes.push_back({split_name(a[0]), a[1]});
    node.attributes_end = static_cast<std::uint32_t>(tree.attributes.size());
    node.start = start;
    open_.push_back({add(std::move(node)), kNoNode});
  }

  void end_element(std::size_t end) {
    tree.nodes[open_.back().node].end = end;
    open_.pop_back();
  }

  void text(std::string&& text, std::size_t start, std::size_t end) {
    XmlNode node;
    node.kind = XmlNode::Kind::text;
    node.start = start;
    node.end = end;
    node.text = std::move(text);
    add(std::move(node));
  }

  void namespace_declared(const char* prefix, const char* uri) {
    // Expat reports an element's namespace declarations before its start event, so an empty node
    // list means they belong to the root. The default namespace comes with a null prefix, stored
    // as "".
    if (tree.nodes.empty()) tree.root_namespaces.emplace_back(prefix ? prefix : "", uri ? uri : "");
  }

 private:
  // Remembering the last child lets `add` link a new sibling without walking the chain.
  struct Open {
    std::uint32_t node;
    std::uint32_t last_child;
  };
  std::vector<Open> open_;
  std::unordered_map<std::string, std::uint32_t> name_index_;

  // Keyed by the raw name with its namespace, so elements with the same qualified name share one
  // entry in `names` and the split is done once.
  std::uint32_t intern(const char* raw) {
    const auto [it, added] = name_index_.try_emplace(raw, static_cast<std::uint32_t>(tree.names.size()));
    if (added) tree.names.push_back(split_name(raw));
    return it->second;
  }

  // Links are indices, not pointers, because `nodes` reallocates as it grows. With root 0 and
  // children 1 and 2, the first child sets nodes[0].first_child to 1 and the second sets
  // nodes[1].next_sibling to 2.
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
};

// Hands the nodes on to a caller's handler, names split without copies.
class HandlerSink {
 public:
  explicit HandlerSink(XmlNodeHandler& handler) : handler_(handler) {}

  void start_element(const char* name, const char**, std::size_t start) {
    // These views die with expat's callback; a handler that needs a name later must copy it.
    const auto [ns, local] = split_raw_name(name);
    handler_.start_element(ns, local, start);
  }
  void end_element(std::size_t end) { handler_.end_element(end); }
  void text(std::string&& text, std::size_t start, std::size_t end) { handler_.text(std::move(text), start, end); }
  void namespace_declared(const char*, const char*) {}

 private:
  XmlNodeHandler& handler_;
};

struct ParserCloser {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// Reads the whole text into `sink`, refusing what is not safe, well-formed XML.
template <class Sink>
Result<void> read_part(std::string_view text, std::string_view part_name, Sink& sink) {
  using Reader = NodeReader<Sink>;
  const auto unsafe = [&](std::string_view why) {
    return fail(
        tool_error_with_message("invalid_docx", fmt::format("{} is not safe, well-formed XML: {}", part_name, why)));
  };
  // XML_Parse takes its length as an int, so a longer text would be cut by the cast below.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return unsafe("the text is too long");
  // The text is read as UTF-8 whatever its declaration says.
  std::unique_ptr<XML_ParserStruct, ParserCloser> parser(XML_ParserCreateNS("UTF-8", kSeparator));
  if (!parser) return unsafe("the XML reader could not be created");
  XML_Parser p = parser.get();
  Reader node_reader(p, sink);
  // Expat passes this pointer to every callback. The lambdas capture nothing, since they must
  // convert to plain C function pointers, and reach the reader through it.
  XML_SetUserData(p, &node_reader);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  // Any DOCTYPE ends the parse, so the document cannot define entities of its own; character
  // references and the five predefined entities still work.
  XML_SetStartDoctypeDeclHandler(p, [](void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Reader*>(data)->refuse("document type declarations are not allowed");
  });
  XML_SetEntityDeclHandler(
      p, [](void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*, const XML_Char*,
            const XML_Char*) { static_cast<Reader*>(data)->refuse("entity declarations are not allowed"); });
  XML_SetElementHandler(
      p,
      [](void* data, const XML_Char* name, const XML_Char** atts) {
        static_cast<Reader*>(data)->start_element(name, atts);
      },
      [](void* data, const XML_Char*) { static_cast<Reader*>(data)->end_element(); });
  XML_SetCharacterDataHandler(
      p, [](void* data, const XML_Char* s, int len) { static_cast<Reader*>(data)->character_data(s, len); });
  XML_SetCdataSectionHandler(
      p, [](void* data) { static_cast<Reader*>(data)->cdata_marker(); },
      [](void* data) { static_cast<Reader*>(data)->cdata_marker(); });
  XML_SetCommentHandler(p, [](void* data, const XML_Char*) { static_cast<Reader*>(data)->other_node(); });
  XML_SetProcessingInstructionHandler(
      p, [](void* data, const XML_Char*, const XML_Char*) { static_cast<Reader*>(data)->other_node(); });
  XML_SetStartNamespaceDeclHandler(p, [](void* data, const XML_Char* prefix, const XML_Char* uri) {
    static_cast<Reader*>(data)->namespace_declared(prefix, uri);
  });
  // XML_TRUE marks the text as complete, so an unclosed root is an error. After a refusal expat's
  // own code only says that parsing was aborted, hence the recorded reason is looked at first.
  if (XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE) != XML_STATUS_OK) {
    if (!node_reader.refusal.empty()) return unsafe(node_reader.refusal);
    return unsafe(fmt::format("{} at line {}, column {}", XML_ErrorString(XML_GetErrorCode(p)),
                              XML_GetCurrentLineNumber(p), XML_GetCurrentColumnNumber(p)));
  }
  if (!node_reader.refusal.empty()) return unsafe(node_reader.refusal);
  return {};
}

}  // namespace

// Compares the namespace URI, not the prefix, so documents may bind any prefix. Text nodes and
// indices past the end give false.
bool XmlTree::is_element(std::uint32_t node, std::string_view ns, std::string_view local) const {
  if (node >= nodes.size() || nodes[node].kind != XmlNode::Kind::element) return false;
  const auto& name = names[nodes[node].name];
  return name.local == local && name.ns == ns;
}

// An attribute without a prefix is looked up with an empty `ns`, because a default namespace does
// not apply to attributes. An attribute present but empty gives an empty view, not nullopt. The
// view must not outlive the tree.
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
  TreeSink sink;
  ZORVIK_TRY(read_part(text, part_name, sink));
  return std::move(sink.tree);
}

// The handler is called while parsing goes on, so it may have received nodes before an error is
// returned; what it gathered counts only once this succeeds.
Result<void> read_docx_part_xml(std::string_view text, std::string_view part_name, XmlNodeHandler& handler) {
  HandlerSink sink(handler);
  return read_part(text, part_name, sink);
}

}  // namespace zorvik::documents
