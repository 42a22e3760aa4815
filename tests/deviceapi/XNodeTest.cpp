/*
 * Parses small XML documents with XNode::parse and checks the resulting tree, the lookups on it
 * and the inputs that are refused. A successful parse yields an artificial "#root" node with the
 * document element as its child, which is why the tests step through children.at(0) first. The
 * lookups first and all return pointers to nodes inside that tree, so the parse result must stay
 * alive while they are used. Input that is malformed, declares entities or nests too deeply gives
 * an empty result instead of a partial tree.
 */
#include "deviceapi/XNode.h"

#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrin::deviceapi {
namespace {

TEST(XNodeTest, StripsPrefixesFromNamesAndAttributeKeys)
{
    const auto root = XNode::parse(
        R"(<tt:Profiles xmlns:tt="http://www.onvif.org/ver10/schema" tt:token="P1">)"
        "<tt:Name>main</tt:Name></tt:Profiles>");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "#root");
    EXPECT_TRUE(root->attrs.empty());
    EXPECT_EQ(root->text, "");
    ASSERT_EQ(root->children.size(), 1u);
    const XNode& profile = root->children[0];
    EXPECT_EQ(profile.name, "Profiles");
    EXPECT_EQ(profile.attrs.at("token"), "P1");
    ASSERT_EQ(profile.children.size(), 1u);
    EXPECT_EQ(profile.children[0].name, "Name");
    EXPECT_EQ(profile.children[0].text, "main");
}

TEST(XNodeTest, ReducesQualifiedNames)
{
    // The last non-empty piece between colons wins: "a:b:c" gives "c", and "a:" falls back to "a".
    // With no such piece, as in "::", the input comes back whole.
    struct Case {
        const char* name;
        const char* input;
        const char* local;
    } cases[] = {
        {"plain", "id", "id"},
        {"one prefix", "tt:Name", "Name"},
        {"two prefixes", "a:b:c", "c"},
        {"leading colon", ":x", "x"},
        {"trailing colon", "a:", "a"},
        {"only colons", "::", "::"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(localName(c.input), c.local);
    }
    // Expat without namespace processing hands such names through unchanged.
    const auto root = XNode::parse("<a:b:c d:e:f=\"1\"/>");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->children.at(0).name, "c");
    EXPECT_EQ(root->children.at(0).attrs.at("f"), "1");
}

TEST(XNodeTest, JoinsAndTrimsDirectText)
{
    // Only an element's own text counts: "a" and "c" join to "ac", and "inner" stays with its
    // child. Trimming affects the two ends, so the space in "x y" remains. The references &#x41;
    // and &#66; are hexadecimal and decimal for A and B.
    struct Case {
        const char* name;
        const char* xml;
        const char* text;
    } cases[] = {
        {"line breaks and spaces around", "<v>\n   42\n </v>", "42"},
        {"mixed content joins without separator", "<v>a<b>inner</b>c</v>", "ac"},
        {"entities and character references decoded", "<v>&lt;&amp;&#x41;&#66;&quot;</v>", "<&AB\""},
        {"unicode spaces trimmed", "<v>\u00A0\u3000x y\u2029</v>", "x y"},
        {"CDATA text kept", "<v><![CDATA[rtsp://a/b?c=1&d=2]]></v>", "rtsp://a/b?c=1&d=2"},
        {"only white space", "<v> \t\r\n </v>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto root = XNode::parse(std::string(c.xml));
        ASSERT_TRUE(root);
        EXPECT_EQ(root->children.at(0).text, c.text);
    }
}

TEST(XNodeTest, LookupsArePreOrderDepthFirstAndSkipTheRoot)
{
    const auto root = XNode::parse("<Name><a><b><Name>deep</Name></b></a><c><Name>direct</Name></c>"
                                   "<channel id=\"outer\"><channel id=\"inner\"/></channel></Name>");
    ASSERT_TRUE(root);
    const XNode& document = root->children.at(0);
    // On the root, the document element itself is found; below it, the deep Name comes first.
    ASSERT_NE(root->first("Name"), nullptr);
    EXPECT_EQ(root->first("Name"), &document);
    // The document element is itself called Name, yet its own lookup gives "deep": a search starts
    // with the children, not with the node it is called on.
    ASSERT_NE(document.first("Name"), nullptr);
    EXPECT_EQ(document.first("Name")->text, "deep");
    EXPECT_EQ(root->first("#root"), nullptr);
    EXPECT_TRUE(root->all("#root").empty());
    EXPECT_EQ(document.first("name"), nullptr) << "names compare case-sensitively";

    // The node named deep lies three levels down but inside the first child, so it precedes the
    // shallower direct. Exactly two results also show that the document element is left out here.
    const auto names = document.all("Name");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0]->text, "deep");
    EXPECT_EQ(names[1]->text, "direct");

    // A match does not stop the descent: the inner channel is found inside the outer one and
    // follows it.
    const auto channels = root->all("channel");
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0]->attrs.at("id"), "outer");
    EXPECT_EQ(channels[1]->attrs.at("id"), "inner");
}

TEST(XNodeTest, RefusesDocumentsThatAreNotWellFormed)
{
    // XML predefines only five entities, so &nbsp; is undefined without a declaration. The HTML
    // page fails because its br element is never closed.
    struct Case {
        const char* name;
        std::string xml;
    } cases[] = {
        {"empty", ""},
        {"closed by the parent's end tag", "<a><b></a>"},
        {"text only", "hello"},
        {"two document elements", "<a/><b/>"},
        {"unclosed", "<a><b></b>"},
        {"undefined entity", "<a>&nbsp;</a>"},
        {"html page", "<html><body><br></body></html>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(XNode::parse(c.xml));
    }
}

TEST(XNodeTest, ReadsTheEncodingTheDeclarationNames)
{
    // Byte E9 is é in ISO-8859-1. The expected text is the same letter in UTF-8, two bytes, so the
    // parser has to convert it.
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><n>Caf\xE9</n>";
    const auto root = XNode::parse(latin1);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->children.at(0).text, "Caf\u00E9");

    // Little-endian UTF-16 recognised by its byte order mark, without a declaration. The length
    // must be given because of the embedded zero bytes: 2 for the mark plus 8 characters of 2
    // bytes make 18. Without it the string would end right after the first "<".
    const std::string utf16 = std::string("\xFF\xFE<\0n\0>\0x\0<\0/\0n\0>\0", 18);
    const auto wide = XNode::parse(utf16);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->children.at(0).text, "x");
}

TEST(XNodeTest, RefusesEntityDeclarationsAndNeverLoadsExternalOnes)
{
    // In the first case each entity repeats the one before ten times, so &h; would grow from 10
    // characters to 100 million. The last case uses its entity only inside the document type, so
    // refusal cannot depend on a reference in the content.
    struct Case {
        const char* name;
        std::string xml;
    } cases[] = {
        {"billion laughs",
         "<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
         "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
         "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]>"
         "<l>&h;</l>"},
        {"external file entity",
         "<!DOCTYPE x [<!ENTITY secret SYSTEM \"file:///etc/hostname\">]><x>&secret;</x>"},
        {"external parameter entity",
         "<!DOCTYPE x [<!ENTITY % p SYSTEM \"file:///etc/hostname\"> %p;]><x/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(XNode::parse(c.xml));
    }
    // A document type without entity declarations is harmless and reads normally.
    const auto plain = XNode::parse("<!DOCTYPE x><x>1</x>");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->children.at(0).text, "1");
}

TEST(XNodeTest, RefusesNestingDeeperThanTheCap)
{
    // Builds well-formed input, so that depth is the only possible reason for refusal; nested(2)
    // gives "<a><a></a></a>".
    auto nested = [](std::size_t depth) {
        std::string xml;
        for (std::size_t i = 0; i < depth; ++i) xml += "<a>";
        for (std::size_t i = 0; i < depth; ++i) xml += "</a>";
        return xml;
    };
    // The cap is inclusive and counts elements of the document, not the added "#root".
    EXPECT_TRUE(XNode::parse(nested(XNode::kMaxDepth)));
    EXPECT_FALSE(XNode::parse(nested(XNode::kMaxDepth + 1)));
    // About 700,000 characters of tags, to show that the refusal also holds far beyond the cap.
    EXPECT_FALSE(XNode::parse(nested(100000)));
}

TEST(XNodeTest, ReadsARealRecorderChannelList)
{
    const auto root = XNode::parse(test::readFixture("hikvision/hn_DS-7608NXI-I2_InputProxy_channels.xml"));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->children.at(0).name, "InputProxyChannelList");
    EXPECT_EQ(root->children.at(0).attrs.at("size"), "4");
    // Names must match in full, so the enclosing InputProxyChannelList is not among the four
    // results.
    const auto channels = root->all("InputProxyChannel");
    ASSERT_EQ(channels.size(), 4u);
    // Searches only below the third channel, so names from the other channels cannot be returned.
    // A lookup without a match gives a null pointer, hence the check before it is used.
    ASSERT_NE(channels[2]->first("name"), nullptr);
    EXPECT_EQ(channels[2]->first("name")->text, "road");
    ASSERT_NE(channels[2]->first("ipAddress"), nullptr);
    EXPECT_EQ(channels[2]->first("ipAddress")->text, "1.0.0.80");
}

} // namespace
} // namespace kestrin::deviceapi
