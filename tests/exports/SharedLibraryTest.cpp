#include "zelclient.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

class TextLogger : public KXlogger {
public:
    void log(int, const char*, const char* format, va_list args) override {
        char text[2048];
        std::vsnprintf(text, sizeof text, format, args);
        std::lock_guard<std::mutex> lock(mutex);
        texts.emplace_back(text);
    }
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }

private:
    std::mutex mutex;  // the worker thread logs too
    std::vector<std::string> texts;
};

// The version text names the file version stamped into libzelclient.so.
TEST(SharedLibraryTest, SetUpAndTearDownThroughTheSharedLibrary) {
    TextLogger logger;
    ASSERT_TRUE(ZELClientInit(&logger));
    // The entry line went to the logger installed before the call: none.
    const std::vector<std::string> texts = logger.Texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0].rfind("version: ZELClient " ZEL_TEST_FILE_VERSION " Release, for Linux, Built on ", 0), 0u)
        << texts[0];
    EXPECT_TRUE(ZELClientStart());
    EXPECT_EQ(ZELClientGetProxyServerPort(), 443);
    ZELClientStop();
    ZELClientClean();
    EXPECT_EQ(ZELClientIsStopped(), 1);
    ZELClientSetLogger(nullptr);
}

}  // namespace
