// A host program as a user writes one: zelclient.h and libzelclient.so only.
// curl talks to an HTTP server on 127.0.0.2 through a channel; the fake
// tunnel server forwards each session to the destination its init names.
//
//   curl -> 127.0.0.1:<channel> -> library -> fake tunnel server -> 127.0.0.2:<http>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/FakeTunnelServer.h"
#include "support/RequiredPeer.h"
#include "support/PeerProcess.h"
#include "support/RecordingLogger.h"
#include "zelclient.h"

namespace zeltest {
namespace {

// Serves the files of a folder and echoes every POST body; prints its port.
constexpr char kHttpServer[] = R"(
import http.server, os, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers['Content-Length']))
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
os.chdir(sys.argv[1])
server = http.server.ThreadingHTTPServer(('127.0.0.2', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kPortFile = "/.port";  // in the served folder, never fetched
constexpr int kStartTimeoutMs = 10000;
constexpr int kPollStepMs = 10;
constexpr int kCurlTimeoutMs = 90000;
constexpr size_t kDownloadBytes = 3 << 20;
constexpr size_t kUploadBytes = 1 << 20;

std::string RandomBytes(size_t count, std::mt19937& random) {
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class HttpThroughTunnel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!IsExecutable(kCurl) || !IsExecutable(kPython))
            ZEL_SKIP_FOR_MISSING_PEER("needs curl and python3 (scripts/test installs them)");
        char folderTemplate[] = "/tmp/zel-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(folderTemplate), nullptr);
        folder = folderTemplate;

        PeerProcess::Options options;
        options.argv = {kPython, "-c", kHttpServer, folder};
        options.stdoutPath = folder + kPortFile;
        http = std::make_unique<PeerProcess>(options);
        httpPort = AnnouncedPort();
        ASSERT_NE(httpPort, 0) << "HTTP server did not start";

        tunnel.SetRelay(FakeTunnelServer::Relay::Forward);
        tunnel.SetForwardTarget("", 0);
        ZELClientSetTunnelServerIP(tunnel.Ip());
        ZELClientSetTunnelParams("zelport=" + std::to_string(tunnel.Port()));
        ASSERT_TRUE(ZELClientInit(&logger));
        ASSERT_TRUE(ZELClientStart());
    }

    void TearDown() override {
        ZELClientClean();
        ZELClientSetLogger(nullptr);
        ZELClientSetTunnelServerIP("");
        ZELClientSetTunnelParams("");
        if (http) http->Stop();
        for (const char* name : {"/payload.bin", "/upload.bin", "/download.out", "/echo.out", kPortFile})
            unlink((folder + name).c_str());
        if (!folder.empty()) rmdir(folder.c_str());
    }

    // The channel for the HTTP server, as the host opens it.
    uint16_t OpenChannel(ZELProxyChannelType type) {
        sockaddr_storage destination{}, local{};
        auto& v4 = reinterpret_cast<sockaddr_in&>(destination);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(httpPort);
        inet_pton(AF_INET, "127.0.0.2", &v4.sin_addr);
        EXPECT_TRUE(ZELClientInitProxyChannel(destination, local, type));
        const auto& listening = reinterpret_cast<const sockaddr_in&>(local);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &listening.sin_addr, text, sizeof text);
        EXPECT_STREQ(text, "127.0.0.1");
        return ntohs(listening.sin_port);
    }

    // The port the HTTP server printed as its first line; 0 when none came.
    uint16_t AnnouncedPort() const {
        for (int waited = 0; waited < kStartTimeoutMs && http->Running(); waited += kPollStepMs) {
            const std::string text = ReadFile(folder + kPortFile);
            if (text.find('\n') != std::string::npos) return static_cast<uint16_t>(std::stoi(text));
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
        }
        return 0;
    }

    // curl with everything bounded; its exit status, -1 when it overran.
    int Curl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kCurl, "--silent", "--show-error", "--max-time", "60", "--noproxy", "*"};
        argv.insert(argv.end(), args.begin(), args.end());
        PeerProcess::Options options;
        options.argv = argv;
        PeerProcess run(options);
        return run.WaitExit(kCurlTimeoutMs) ? run.ExitCode() : -1;
    }

    std::string folder;
    std::unique_ptr<PeerProcess> http;
    uint16_t httpPort = 0;
    FakeTunnelServer tunnel;
    RecordingLogger logger;
};

// How the tunnel server ends a session once the HTTP server has closed:
// with a close message, or (as a real server on the non-resumable types)
// with a FIN after the last byte.
struct TunnelCase {
    const char* name;
    ZELProxyChannelType type;
    bool finAtEnd;
};

// Direct channels too: curl speaks first, before the init-ack has come back.
class HttpThroughTunnelTyped : public HttpThroughTunnel, public ::testing::WithParamInterface<TunnelCase> {};

TEST_P(HttpThroughTunnelTyped, DownloadAndUploadArriveByteForByte) {
    const unsigned seed = std::random_device{}();
    std::cout << "seed " << seed << std::endl;
    std::mt19937 random(seed);
    const std::string payload = RandomBytes(kDownloadBytes, random);
    const std::string upload = RandomBytes(kUploadBytes, random);
    WriteFile(folder + "/payload.bin", payload);
    WriteFile(folder + "/upload.bin", upload);

    if (GetParam().finAtEnd) {
        tunnel.SetCloseOnDestinationEof(std::nullopt);
        tunnel.SetDropOnDestinationEof(FakeTunnelServer::Drop::Close);
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(OpenChannel(GetParam().type));
    ASSERT_EQ(Curl({"--output", folder + "/download.out", base + "/payload.bin"}), 0);
    EXPECT_TRUE(ReadFile(folder + "/download.out") == payload) << "download differs";
    ASSERT_EQ(Curl({"--output", folder + "/echo.out", "--data-binary", "@" + folder + "/upload.bin",
                    "--header", "Content-Type: application/octet-stream", base + "/echo"}),
              0);
    EXPECT_TRUE(ReadFile(folder + "/echo.out") == upload) << "echoed upload differs";

    // Two requests, two sessions, both carried to the real destination.
    ASSERT_TRUE(tunnel.WaitForInits(2));
    for (const FakeTunnelServer::InitRecord& init : tunnel.Inits()) {
        EXPECT_EQ(init.message.destIp, "127.0.0.2");
        EXPECT_EQ(init.message.destPort, httpPort);
    }
    EXPECT_EQ(logger.CountContaining("accept new session"), 2u);
    EXPECT_EQ(ZELClientIsLocalReceived(), 1);
}

INSTANTIATE_TEST_SUITE_P(ChannelTypes, HttpThroughTunnelTyped,
                         ::testing::Values(TunnelCase{"ResumableCloseMsg", ZELProxyChannelResumable, false},
                                           TunnelCase{"DirectCloseMsg", ZELProxyChannelDirect, false},
                                           TunnelCase{"DirectFin", ZELProxyChannelDirect, true},
                                           TunnelCase{"DetectFin", ZELProxyChannelDetect, true}),
                         [](const ::testing::TestParamInfo<TunnelCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zeltest
