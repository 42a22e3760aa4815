/*
 * Tests the autostart entry that launches the program at login: how its Exec line is quoted and
 * read back, how the setting is switched, and when an existing entry is rewritten. The tests work
 * on files in temporary folders by passing the entry's path to each call, so the user's own
 * autostart folder stays out of it. Where LoginItem::set() returns a value, that value is an
 * error; an empty result is success.
 */
#include "app/LoginItem.h"

#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace kestrin::app {
namespace {

namespace fs = std::filesystem;

// An absent file gives an empty string, the same as an empty one, so tests that care about absence
// ask fs::exists().
std::string contents(const fs::path& path)
{
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces an existing file. The temporary stream closes within the statement, so the text can be
// read back at once.
void put(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(LoginItemTest, ExecRoundTripsEveryAwkwardPath)
{
    // Each path holds something that the Exec syntax or the shell-like quoting treats specially:
    // spaces, quotes, dollar, percent, backslash, backtick, line break.
    const std::string paths[] = {
        "/usr/bin/kestrin",    "/home/me/My Apps/kestrin", "/opt/\"quoted\"/kestrin",
        "/opt/$HOME/kestrin",  "/opt/100%/kestrin",        "/opt/back\\slash/kestrin",
        "/opt/`tick`/kestrin", "/opt/new\nline/kestrin",   "/opt/it's/kestrin",
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const std::string exec = LoginItem::execValue({path, "--background"});
        // Desktop entries are read line by line, so a raw line break in the path would cut the
        // Exec value short.
        EXPECT_EQ(exec.find('\n'), std::string::npos);
        EXPECT_EQ(LoginItem::execArguments(exec), (std::vector<std::string>{path, "--background"}));
        EXPECT_EQ(LoginItem::programOf(LoginItem::entryText(path)), path);
    }
    EXPECT_EQ(LoginItem::execValue({"/usr/bin/kestrin", "--background"}),
              "/usr/bin/kestrin --background");
    // A percent sign is doubled because a single one starts a field code. A backslash is escaped
    // twice, once for the quoting and once for the entry's string value, so the one in "c\d"
    // becomes four in the file.
    EXPECT_EQ(LoginItem::execValue({"/a b/100%"}), "\"/a b/100%%\"");
    EXPECT_EQ(LoginItem::execValue({"/a b/c\\d"}), "\"/a b/c\\\\\\\\d\"");

    // In turn: a quote left open, a reserved character outside quotes, a field code, an unknown
    // escape and a backslash with nothing after it. They must be rejected, not read as some other
    // program path.
    const char* malformed[] = {"\"/unterminated", "/a;b", "/a %f", "\"/a \\q\"", "/a\\"};
    for (const char* value : malformed) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(LoginItem::execArguments(value).has_value());
    }
}

TEST(LoginItemTest, SettingFollowsTheEntryAndTheDesktopsOwnSwitch)
{
    test::TemporaryFolder folder;
    const fs::path entry = folder.path() / "autostart" / LoginItem::kEntryName;
    EXPECT_FALSE(LoginItem::isEnabled(entry));
    EXPECT_TRUE(LoginItem::set(false, "/usr/bin/kestrin", entry).has_value()); // nothing to remove

    // Without a program path there is nothing to start, so the call must fail with a message and
    // leave no file behind.
    const auto noProgram = LoginItem::set(true, std::nullopt, entry);
    ASSERT_TRUE(noProgram.has_value());
    EXPECT_FALSE(noProgram->message.empty());
    EXPECT_FALSE(fs::exists(entry));

    // The autostart folder does not exist yet at this point, so set() has to create it too.
    EXPECT_FALSE(LoginItem::set(true, "/usr/bin/kestrin", entry).has_value());
    EXPECT_TRUE(LoginItem::isEnabled(entry));
    EXPECT_EQ(LoginItem::programOf(contents(entry)), "/usr/bin/kestrin");
    EXPECT_NE(contents(entry).find("Exec=/usr/bin/kestrin --background\n"), std::string::npos);

    // Either key turns the entry off although the file exists, so isEnabled() has to read the
    // contents.
    for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        put(entry, LoginItem::entryText("/usr/bin/kestrin") + off + "\n");
        EXPECT_FALSE(LoginItem::isEnabled(entry)) << off;
    }
    // The entry is still marked as off from the loop; switching the setting off must delete it
    // even so.
    EXPECT_FALSE(LoginItem::set(false, "/usr/bin/kestrin", entry).has_value());
    EXPECT_FALSE(fs::exists(entry));
}

TEST(LoginItemTest, RefreshRewritesOnlyAnEntryForAnotherPath)
{
    test::TemporaryFolder folder;
    const fs::path entry = folder.path() / "autostart" / LoginItem::kEntryName;
    // A day in the past, so that even a rewrite with identical text would show as a newer file
    // time.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);

    // The program moved: the entry follows it.
    put(entry, LoginItem::entryText("/old/kestrin"));
    LoginItem::refreshIfEnabled("/new place/kestrin", entry);
    EXPECT_EQ(LoginItem::programOf(contents(entry)), "/new place/kestrin");

    // Same path: the file is not touched.
    fs::last_write_time(entry, old);
    LoginItem::refreshIfEnabled("/new place/kestrin", entry);
    EXPECT_EQ(fs::last_write_time(entry), old);

    // Unreadable, or turned off by the desktop: left as it is.
    const std::string entries[] = {"[Desktop Entry]\nExec=\"/unterminated --background\n",
                                   "[Desktop Entry]\nName=Kestrin\n",
                                   LoginItem::entryText("/old/kestrin") + "Hidden=true\n"};
    for (const std::string& text : entries) {
        put(entry, text);
        LoginItem::refreshIfEnabled("/new/kestrin", entry);
        EXPECT_EQ(contents(entry), text);
    }
    // Absent: stays absent.
    fs::remove(entry);
    LoginItem::refreshIfEnabled("/new/kestrin", entry);
    EXPECT_FALSE(fs::exists(entry));
}

TEST(LoginItemTest, CurrentProgramIsThisTestBinary)
{
    const auto& program = LoginItem::currentProgram();
    ASSERT_TRUE(program.has_value());
    EXPECT_TRUE(fs::exists(*program));
    EXPECT_NE(program->find("kestrin_app_tests"), std::string::npos);
}

} // namespace
} // namespace kestrin::app
