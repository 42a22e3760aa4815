// Every XML reply of a device (ISAPI, SOAP, discovery) goes through this tree first.
#include "deviceapi/XNode.h"

#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

using kestrin::deviceapi::XNode;

// The lookups must agree with each other and with the tree on every input.
void check(const XNode& node, std::size_t depth)
{
    if (depth > XNode::kMaxDepth + 1) std::abort();
    for (const auto& child : node.children) {
        const auto matches = node.all(child.name);
        if (matches.empty() || matches.front() != node.first(child.name)) std::abort();
        if (!child.text.empty() && (child.text.front() == ' ' || child.text.back() == '\n')) {
            std::abort();
        }
        check(child, depth + 1);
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
    check(*root, 0);
    return 0;
}
