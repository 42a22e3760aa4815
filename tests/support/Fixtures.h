#pragma once

#include <filesystem>
#include <string>

namespace kestrin::test {

// tests/fixtures/<relative>.
std::filesystem::path fixturePath(const std::string& relative);
// The file's bytes, byte-exact; fails the test when it cannot be read.
std::string readFixture(const std::string& relative);

// A fresh empty folder under the system's temporary folder, removed with its content on
// destruction.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace kestrin::test
