/*
 * Locates and loads test data below a compile-time root, and gives a test a scratch directory tied
 * to object lifetime.
 */
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace kestrin::test {

std::filesystem::path fixturePath(const std::string& relative)
{
    return std::filesystem::path(KESTRIN_FIXTURES_DIR) / relative;
}

std::string readFixture(const std::string& relative)
{
    std::ifstream in(fixturePath(relative), std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << relative;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TemporaryFolder::TemporaryFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrin-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so afterwards pattern holds the created folder's real
    // name.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TemporaryFolder::~TemporaryFolder()
{
    std::error_code ignored;
    // The error_code overload reports failure without throwing from the destructor.
    std::filesystem::remove_all(m_path, ignored);
}

} // namespace kestrin::test
