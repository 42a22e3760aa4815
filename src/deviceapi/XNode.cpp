/*
 * Parses XML with Expat into a tree of XNode values and searches it by names stripped of their
 * prefix. `parse` feeds the data to Expat, whose callbacks pass elements and text to a Builder
 * that keeps the open elements on a stack. A callback that cannot go on marks the ParseState as
 * refused, and the whole parse then yields no tree.
 */
#include "deviceapi/XNode.h"

#include "base/Text.h"

#include <expat.h>

#include <algorithm>
#include <memory>

namespace kestrin::deviceapi {

namespace {

struct ParserDeleter {
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

struct ParseState {
    XML_Parser parser = nullptr;
    XNode::Builder builder;
    bool refused = false;
};

void stop(ParseState& state)
{
    // Expat may still deliver a callback after it is stopped, which is why the handlers test this
    // flag. Without it, the end of a refused element would close its parent.
    state.refused = true;
    XML_StopParser(state.parser, XML_FALSE);
}

void XMLCALL onStart(void* context, const XML_Char* name, const XML_Char** attributes)
{
    auto& state = *static_cast<ParseState*>(context);
    if (state.refused) return;
    try {
        std::vector<std::pair<std::string_view, std::string_view>> pairs;
        // Expat passes names and values alternately in one null-terminated array. The views hold
        // only during this callback, so startElement makes copies.
        for (std::size_t i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
            pairs.emplace_back(attributes[i], attributes[i + 1]);
        }
        if (!state.builder.startElement(name, pairs)) stop(state);
    } catch (...) {
        // An exception must not unwind through Expat's C code, so it ends the parse instead.
        stop(state);
    }
}

void XMLCALL onEnd(void* context, const XML_Char*)
{
    auto& state = *static_cast<ParseState*>(context);
    if (state.refused) return;
    state.builder.endElement();
}

void XMLCALL onCharacters(void* context, const XML_Char* data, int length)
{
    auto& state = *static_cast<ParseState*>(context);
    if (state.refused || length <= 0) return;
    try {
        state.builder.characters(std::string_view(data, static_cast<std::size_t>(length)));
    } catch (...) {
        stop(state);
    }
}

// Device replies never declare entities; refusing every declaration keeps "billion laughs"
// style expansion out without depending on the parser's amplification limits.
void XMLCALL onEntityDeclaration(void* context, const XML_Char*, int, const XML_Char*, int,
                                 const XML_Char*, const XML_Char*, const XML_Char*,
                                 const XML_Char*)
{
    stop(*static_cast<ParseState*>(context));
}

void collect(const XNode& node, std::string_view name, std::vector<const XNode*>& out)
{
    for (const auto& child : node.children) {
        // A match is listed before its descendants, and these are searched too, so nested elements
        // of the same name all appear in document order.
        if (child.name == name) out.push_back(&child);
        collect(child, name, out);
    }
}

} // namespace

std::string localName(std::string_view qualifiedName)
{
    std::string_view rest = qualifiedName;
    std::string_view last;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const auto piece = rest.substr(0, colon);
        // Skipping empty pieces gives "a" for "a:" as well as "b" for "a:b". A name with nothing
        // but colons has no such piece and is returned unchanged.
        if (!piece.empty()) last = piece;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return last.empty() ? std::string(qualifiedName) : std::string(last);
}

XNode::Builder::Builder()
{
    m_root.name = "#root";
    m_stack.push_back(&m_root);
}

bool XNode::Builder::startElement(
    std::string_view tagName,
    const std::vector<std::pair<std::string_view, std::string_view>>& attributes)
{
    // The stack holds the root too, so its size is the new element's depth.
    if (m_stack.size() > kMaxDepth) return false;
    XNode node;
    node.name = localName(tagName);
    // Attributes that differ only in their prefix share one key, and the later one wins.
    for (const auto& [key, value] : attributes) node.attrs[localName(key)] = std::string(value);
    // Only the innermost open element's children grow, so the pointers on the stack (to its
    // ancestors, which sit in their parents' settled lists) stay valid.
    auto& siblings = m_stack.back()->children;
    siblings.push_back(std::move(node));
    m_stack.push_back(&siblings.back());
    return true;
}

void XNode::Builder::characters(std::string_view piece) { m_stack.back()->text.append(piece); }

void XNode::Builder::endElement()
{
    if (m_stack.size() <= 1) return;
    XNode* node = m_stack.back();
    m_stack.pop_back();
    // Trimming waits for the end tag because Expat may deliver one text in several pieces;
    // trimming each piece would lose spaces in the middle.
    const auto kept = text::trimWhitespaceAndNewlines(node->text);
    if (kept.size() != node->text.size()) node->text = std::string(kept);
}

std::optional<XNode> XNode::parse(std::string_view data)
{
    return parse(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::optional<XNode> XNode::parse(std::span<const std::uint8_t> data)
{
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate(nullptr));
    if (!parser) return std::nullopt;
    ParseState state;
    state.parser = parser.get();
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), &onStart, &onEnd);
    XML_SetCharacterDataHandler(parser.get(), &onCharacters);
    XML_SetEntityDeclHandler(parser.get(), &onEntityDeclaration);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

    // XML_Parse takes an int length; feed large buffers in pieces.
    constexpr std::size_t kPiece = 1 << 20;
    std::size_t offset = 0;
    do {
        const std::size_t length = std::min(kPiece, data.size() - offset);
        // Expat needs one final call to detect an incomplete document. 2.5 MiB go in as 1, 1 and
        // 0.5 MiB, with the last marked final; empty input still makes one final call, which fails
        // for want of a root element.
        const bool last = offset + length == data.size();
        const auto* bytes = reinterpret_cast<const char*>(data.data() + offset);
        if (XML_Parse(parser.get(), bytes, static_cast<int>(length), last ? XML_TRUE : XML_FALSE) !=
                XML_STATUS_OK ||
            state.refused) {
            return std::nullopt;
        }
        offset += length;
    } while (offset < data.size());
    return state.builder.takeRoot();
}

const XNode* XNode::first(std::string_view wanted) const
{
    for (const auto& child : children) {
        // The search goes deep before it goes on: a match inside an earlier child is returned
        // before a later direct child. The node itself is not tested.
        if (child.name == wanted) return &child;
        if (const XNode* found = child.first(wanted)) return found;
    }
    return nullptr;
}

std::vector<const XNode*> XNode::all(std::string_view wanted) const
{
    std::vector<const XNode*> found;
    collect(*this, wanted, found);
    return found;
}

} // namespace kestrin::deviceapi
