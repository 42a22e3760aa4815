#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::deviceapi {

// One element of a forgiving XML tree: names and attribute keys reduced to their local part
// (namespaces are dropped), the element's own text, and its child elements in document order.
// Trees are built by `parse` and only read afterwards, so they may be handed between threads.
struct XNode {
    std::string name;
    std::map<std::string, std::string> attrs;
    std::string text; // the element's direct character data, joined and trimmed
    std::vector<XNode> children;

    // Deeper documents are refused: no device reply nests anywhere near this.
    static constexpr std::size_t kMaxDepth = 256;

    // The "#root" node holding the document element, or absent when the bytes are not a
    // well-formed document (or are nested deeper than kMaxDepth). The encoding is the one the
    // declaration names (UTF-8, UTF-16, ISO-8859-1 or US-ASCII), UTF-8 by default. External
    // entities are never loaded, and a document that declares entities is refused, which
    // rules out entity-expansion bombs.
    static std::optional<XNode> parse(std::span<const std::uint8_t> data);
    static std::optional<XNode> parse(std::string_view data);

    // The first element named `wanted` below this node, pre-order depth first; null when none.
    const XNode* first(std::string_view wanted) const;
    // Every element named `wanted` below this node, pre-order depth first (an ancestor before the
    // matches inside it).
    std::vector<const XNode*> all(std::string_view wanted) const;

    // Receives the parser's events and grows the tree under a "#root" node.
    class Builder;
};

class XNode::Builder {
public:
    Builder();
    // False when the element would nest deeper than kMaxDepth.
    bool startElement(std::string_view tagName,
                      const std::vector<std::pair<std::string_view, std::string_view>>& attributes);
    void characters(std::string_view piece);
    void endElement();
    XNode takeRoot() { return std::move(m_root); }

private:
    XNode m_root;
    std::vector<XNode*> m_stack; // open elements, innermost last; starts with the root
};

// The local part of a prefixed name: the last non-empty piece between ":", or the whole name
// when there is none ("a:b:c" gives "c", ":x" gives "x").
std::string localName(std::string_view qualifiedName);

} // namespace kestrin::deviceapi
