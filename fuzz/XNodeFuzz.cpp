// Every XML reply of a device (ISAPI, SOAP, discovery) goes through this tree first.
#include "deviceapi/XNode.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string_view>
#include <vector>

namespace {

using kestrin::deviceapi::XNode;

// The lookups walk the whole tree below a node, so they are compared with a walk of the target's
// own for this many element names only: one lookup per child would make large replies
// quadratic.
constexpr std::size_t kCheckedNames = 32;

// Every character the reader trims from element text: ASCII white space and line breaks, and
// the other characters with Unicode's White_Space property.
constexpr std::string_view kSpaces[] = {
    " ",      "\t",     "\r",     "\n",     "\v",     "\f",     "\u0085", "\u00A0",
    "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
    "\u3000"};

bool trimmed(std::string_view text)
{
    for (const auto space : kSpaces) {
        if (text.starts_with(space) || text.ends_with(space)) return false;
    }
    return true;
}

struct Walk {
    std::map<std::string_view, std::vector<const XNode*>> byName; // pre-order, depth first
    std::vector<std::string_view> names;                          // in order of first appearance
};

void walk(const XNode& node, std::size_t depth, Walk& seen)
{
    if (depth > XNode::kMaxDepth + 1) std::abort();
    for (const auto& child : node.children) {
        if (!trimmed(child.text)) std::abort();
        auto& matches = seen.byName[child.name];
        if (matches.empty()) seen.names.push_back(child.name);
        matches.push_back(&child);
        walk(child, depth + 1, seen);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto root = XNode::parse(std::span(data, size));
    if (!root) return 0;
    if (root->name != "#root" || root->children.size() != 1 || root->first("#root") != nullptr) {
        std::abort();
    }
    Walk seen;
    walk(*root, 0, seen);
    // The lookups agree with each other and with the tree.
    for (std::size_t i = 0; i < std::min(seen.names.size(), kCheckedNames); ++i) {
        const auto& expected = seen.byName[seen.names[i]];
        if (root->all(seen.names[i]) != expected) std::abort();
        if (root->first(seen.names[i]) != expected.front()) std::abort();
    }
    return 0;
}
