#pragma once

#include <string>

namespace zeltest {

// A folder of its own under /tmp for a test's files, removed with
// everything in it at the end.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }
    // Writes (or replaces) the file name in the folder; its full path.
    std::string Write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

}  // namespace zeltest
