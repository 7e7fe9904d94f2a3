/*
 * Creates a uniquely named folder, writes test files into it and deletes it with its contents on
 * destruction, reporting failed setup or writes as gtest failures.
 */
#include "TempFolder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace zeltest {

TempFolder::TempFolder() {
    char pattern[] = "/tmp/zel-server-files-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr) << "mkdtemp failed";
    // An empty path_ marks a failed mkdtemp, and the destructor then deletes nothing.
    if (made) path_ = made;
}

TempFolder::~TempFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::Write(const std::string& name, const std::string& content) const {
    const std::string path = path_ + "/" + name;
    // Written beside and renamed into place, so a server reading it on
    // SIGHUP never sees half a file.
    const std::string partial = path + ".partial";
    {
        // The inner block closes the stream, which flushes its buffer, before the rename puts the
        // file under its final name.
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file << content;
        EXPECT_TRUE(file.good()) << "cannot write " << partial;
    }
    std::error_code error;
    std::filesystem::rename(partial, path, error);
    EXPECT_FALSE(error) << "cannot rename " << partial << ": " << error.message();
    return path;
}

}  // namespace zeltest
