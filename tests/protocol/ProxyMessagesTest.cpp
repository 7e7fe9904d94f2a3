#include "service/proxy/ProxyMessages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/proxy/Base64.h"
#include "service/proxy/ProxyRecords.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zel::BuildInitMessage;
using zel::MakeNetAddr;
using zel::PacketPtr;

Bytes Content(const zel::QMPacketView& packet) { return Bytes(packet.head, packet.tail); }

Bytes Joined(const std::vector<PacketPtr>& packets) {
    Bytes all;
    for (const PacketPtr& packet : packets) all.insert(all.end(), packet->head, packet->tail);
    return all;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

const Bytes kMagic = Text("KX_PROXY");

uint16_t U16At(const Bytes& bytes, size_t at) { return static_cast<uint16_t>(bytes.at(at) << 8 | bytes.at(at + 1)); }

TEST(InitMessage, FirstConnectWithoutCallbackIs34Bytes) {
    const auto packets = BuildInitMessage(true, 0, false, MakeNetAddr(443, "10.0.0.5"), std::nullopt);
    ASSERT_EQ(packets.size(), 1u);
    const Bytes expected = Concat({kMagic, {0x00, 0x01, 0x00, 22}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                   {0x01, 0xBB, 0x00, 0x08}, Text("10.0.0.5")});
    EXPECT_EQ(Content(*packets[0]), expected);
    EXPECT_EQ(expected.size(), 34u);
}

TEST(InitMessage, EmptyExtraDataAddsOnlyItsLengthField) {
    const auto packets = BuildInitMessage(true, 0, false, MakeNetAddr(443, "10.0.0.5"), std::string_view());
    const Bytes message = Joined(packets);
    ASSERT_EQ(message.size(), 36u);
    EXPECT_EQ(U16At(message, 10), 24);
    EXPECT_EQ(Bytes(message.end() - 2, message.end()), (Bytes{0, 0}));
}

TEST(InitMessage, ExtraDataFollowsItsLength) {
    const Bytes message = Joined(BuildInitMessage(true, 0, true, MakeNetAddr(80, "10.0.0.5"), std::string_view("ab\0c", 4)));
    EXPECT_EQ(U16At(message, 10), 14 + 8 + 2 + 4);
    EXPECT_EQ(message.at(21), 1) << "m_directChannel";
    EXPECT_EQ(Bytes(message.end() - 6, message.end()), (Bytes{0, 4, 'a', 'b', 0, 'c'}));
}

TEST(InitMessage, ResumeCarriesIdentityAndReceivedCountBigEndian) {
    const std::string sessionId = "sess-42";
    const Bytes message =
        Joined(BuildInitMessage(false, 0x0102030405060708ull, false, MakeNetAddr(443, "10.0.0.5"), sessionId));
    ASSERT_EQ(message.size(), 12u + 14 + 8 + 2 + sessionId.size());
    EXPECT_EQ(U16At(message, 8), zel::kProxyMsgInit);
    EXPECT_EQ(U16At(message, 10), message.size() - 12);
    EXPECT_EQ(message.at(12), 0) << "m_firstConnect";
    EXPECT_EQ(Bytes(message.begin() + 13, message.begin() + 21), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(Bytes(message.end() - 9, message.end()), Concat({{0, 7}, Text(sessionId)}));
}

// The extra data rides behind the identity, also when it spills into a
// second buffer.
TEST(InitMessage, ResumeCarriesExtraDataBehindTheIdentity) {
    const std::string sessionId = "sess-42";
    for (const size_t size : {size_t{5}, size_t{3000}}) {
        const std::string extra(size, 't');
        const Bytes message =
            Joined(BuildInitMessage(false, 9, false, MakeNetAddr(443, "10.0.0.5"), sessionId, extra));
        ASSERT_EQ(message.size(), 12u + 14 + 8 + 2 + sessionId.size() + 2 + size);
        EXPECT_EQ(U16At(message, 10), message.size() - 12);
        const size_t identityAt = 12 + 14 + 8;
        EXPECT_EQ(Bytes(message.begin() + identityAt, message.begin() + identityAt + 9),
                  Concat({{0, 7}, Text(sessionId)}));
        EXPECT_EQ(U16At(message, identityAt + 9), size);
        EXPECT_EQ(Bytes(message.begin() + identityAt + 11, message.end()), Text(extra));
    }
}

TEST(InitMessage, IPv6AndMissingDestinations) {
    const Bytes v6 = Joined(BuildInitMessage(true, 0, false, MakeNetAddr(8443, "fe80::1"), std::nullopt));
    EXPECT_EQ(Bytes(v6.begin() + 22, v6.end()), Concat({{0x20, 0xFB, 0, 7}, Text("fe80::1")}));

    const Bytes none = Joined(BuildInitMessage(true, 0, false, zel::NetAddr(), std::nullopt));
    EXPECT_EQ(none.size(), 26u);
    EXPECT_EQ(Bytes(none.begin() + 22, none.end()), (Bytes{0, 0, 0, 0}));
}

// Extra data beyond one buffer's room is carried on in further buffers, and
// every length field still counts the bytes that are sent.
TEST(InitMessage, LongExtraDataSpillsIntoFurtherBuffers) {
    const size_t fitsOne = zel::QMPacketBuffer::kPayloadRoom - (14 + 8 + 2);
    for (size_t length : {fitsOne, fitsOne + 1, size_t{5000}, zel::kMaxProxyBody - (14 + 8 + 2)}) {
        std::string extra(length, 'x');
        for (size_t i = 0; i < length; ++i) extra[i] = static_cast<char>('a' + i % 26);
        const auto packets = BuildInitMessage(true, 0, false, MakeNetAddr(443, "10.0.0.5"), extra);
        ASSERT_EQ(packets.size(), 1 + (length - fitsOne + zel::QMPacketBuffer::kPayloadRoom - 1) /
                                          zel::QMPacketBuffer::kPayloadRoom)
            << length;
        const Bytes message = Joined(packets);
        ASSERT_EQ(message.size(), 12 + 14 + 8 + 2 + length);
        EXPECT_EQ(U16At(message, 10), message.size() - 12);
        EXPECT_EQ(U16At(message, 34), length);
        EXPECT_EQ(std::string(message.begin() + 36, message.end()), extra);
    }
}

TEST(InitMessage, BodyBeyondSixteenBitLengthIsRefused) {
    const std::string extra(zel::kMaxProxyBody - (14 + 8 + 2) + 1, 'x');
    EXPECT_TRUE(BuildInitMessage(true, 0, false, MakeNetAddr(443, "10.0.0.5"), extra).empty());
}

TEST(CloseMessage, IsFourteenFixedBytes) {
    EXPECT_EQ(Content(*zel::BuildCloseMessage()), Concat({kMagic, {0x00, 0x0A, 0x00, 0x00, 0x00, 0x00}}));
}

TEST(ConnectRequest, WithoutCredentials) {
    EXPECT_EQ(zel::ConnectRequestText("1.2.3.4", 443),
              "CONNECT 1.2.3.4:443 HTTP/1.1\r\nHost: 1.2.3.4:443\r\nAccept: */*\r\nContent-Type: text/html\r\n"
              "Proxy-Connection: Keep-Alive\r\nContent-length: 0\r\n\r\n");
}

TEST(ConnectRequest, WithBasicCredentials) {
    EXPECT_EQ(zel::ConnectRequestText("::1", 8443, "Aladdin", "open sesame"),
              "CONNECT [::1]:8443 HTTP/1.1\r\nProxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
              "Host: [::1]:8443\r\nAccept: */*\r\nContent-Type: text/html\r\nProxy-Connection: Keep-Alive\r\n"
              "Content-length: 0\r\n\r\n");
}

// The request target and the Host line name the same authority; an IPv6
// address needs brackets there, nothing else gets them.
TEST(ConnectRequest, TargetAndHostLineBracketOnlyIPv6) {
    const std::pair<std::string, std::string> cases[] = {
        {"2001:db8::1", "[2001:db8::1]:443"},
        {"::ffff:10.0.0.1", "[::ffff:10.0.0.1]:443"},
        {"10.0.0.1", "10.0.0.1:443"},
        {"tunnel.example.com", "tunnel.example.com:443"},
    };
    for (const auto& [server, authority] : cases) {
        for (const std::string& request :
             {zel::ConnectRequestText(server, 443), zel::ConnectRequestText(server, 443, "u", "p")}) {
            EXPECT_EQ(request.compare(0, 8 + authority.size() + 1, "CONNECT " + authority + " "), 0) << request;
            EXPECT_NE(request.find("\r\nHost: " + authority + "\r\n"), std::string::npos) << request;
        }
    }
}

TEST(ConnectRequest, TooLongGivesEmptyText) {
    EXPECT_EQ(zel::ConnectRequestText("1.2.3.4", 443, std::string(1200, 'u'), "p"), "");
    EXPECT_FALSE(zel::ConnectRequestText("1.2.3.4", 443, std::string(1000, 'u'), "p").empty());
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="},
        {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(zel::Base64Encode(v.first.data(), v.first.size()), v.second) << v.second;
        EXPECT_EQ(zel::Base64Decode(v.second), std::optional<std::string>(v.first)) << v.second;
    }
}

TEST(Base64, DecodeRefusesWhatIsNotPaddedBase64) {
    for (const char* text : {"Zg", "Zg=", "Zm9vY", "Z===", "====", "Zg==Zm8=", "Zm 9", "Zm9v\r\n", "Zm-_", "Zm9v=AAA"}) {
        EXPECT_EQ(zel::Base64Decode(text), std::nullopt) << text;
    }
}

// An init-ack body: InitRecord, identity with its length, then extra bytes.
Bytes AckBody(uint64_t received, uint16_t idLength, const Bytes& identity, const Bytes& rest = {}) {
    Bytes body{7, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    for (int i = 0; i < 8; ++i) body[1 + i] = static_cast<uint8_t>(received >> (56 - 8 * i));
    body.push_back(static_cast<uint8_t>(idLength >> 8));
    body.push_back(static_cast<uint8_t>(idLength));
    return Concat({body, identity, rest});
}

std::optional<zel::InitAck> ParseAck(const Bytes& body) {
    PacketPtr packet = zel::MakePacket(body.data(), body.size());
    const Bytes before = Content(*packet);
    auto ack = zel::ParseInitAck(*packet);
    EXPECT_EQ(Content(*packet), before) << "the body is left as it was";
    return ack;
}

TEST(InitAckBody, ReadsCountIdentityAndPublicAddress) {
    const auto ack = ParseAck(AckBody(0x1122334455667788ull, 3, Text("abc"), Concat({{9, 0x1F, 0x90}, Text("203.0.113"), {'x'}})));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->byteReceived, 0x1122334455667788ull);
    EXPECT_EQ(ack->sessionId, "abc");
    EXPECT_TRUE(ack->hasPublicAddr);
    EXPECT_EQ(ack->publicIP, "203.0.113");
    EXPECT_EQ(ack->publicPort, 8080);
}

TEST(InitAckBody, ShortOrOversizeIdentityIsIgnored) {
    EXPECT_FALSE(ParseAck(Bytes(11, 0)));
    EXPECT_FALSE(ParseAck(AckBody(0, 1024, Bytes(1024, 'i'))));
    EXPECT_FALSE(ParseAck(AckBody(0, 0xFFFF, Bytes(1900, 'i'))));
    EXPECT_FALSE(ParseAck(AckBody(0, 5, Text("abcd"))));
    const auto longest = ParseAck(AckBody(0, 1023, Bytes(1023, 'i')));
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->sessionId, std::string(1023, 'i'));
    const auto empty = ParseAck(AckBody(5, 0, {}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->sessionId, "");
    EXPECT_EQ(empty->byteReceived, 5u);
}

TEST(InitAckBody, TextsStopAtZeroByte) {
    const auto ack = ParseAck(AckBody(0, 4, {'a', 0, 'b', 'c'}, {3, 0, 1, 'x', 0, 'y'}));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->sessionId, "a");
    EXPECT_EQ(ack->publicIP, "x");
}

TEST(InitAckBody, PublicAddressBounds) {
    struct Case {
        const char* name;
        Bytes rest;
        bool taken;
        std::string ip;
    };
    const Case cases[] = {
        {"length 63 present", Concat({{63, 0, 1}, Bytes(63, '6')}), true, std::string(63, '6')},
        {"length 64 present", Concat({{64, 0, 1}, Bytes(64, '6')}), false, ""},
        {"length 10, 9 present", Concat({{10, 0, 1}, Bytes(9, '9')}), false, ""},
        {"only the 3-byte record", {1, 0, 1}, false, ""},
        {"record and one byte", {1, 0, 1, 'z'}, true, "z"},
        {"length 0 and one byte", {0, 0, 1, 'z'}, true, ""},
        {"nothing after identity", {}, false, ""},
    };
    for (const Case& c : cases) {
        const auto ack = ParseAck(AckBody(0, 2, Text("id"), c.rest));
        ASSERT_TRUE(ack) << c.name;
        EXPECT_EQ(ack->sessionId, "id") << c.name;
        EXPECT_EQ(ack->hasPublicAddr, c.taken) << c.name;
        EXPECT_EQ(ack->publicIP, c.ip) << c.name;
        EXPECT_EQ(ack->publicPort, c.taken ? 1 : 0) << c.name;
    }
}

std::optional<std::string> ParseClose(const Bytes& body) {
    PacketPtr packet = zel::MakePacket(body.data(), body.size());
    return zel::ParseCloseBody(*packet);
}

TEST(CloseBody, ReasonBounds) {
    EXPECT_FALSE(ParseClose({}));
    EXPECT_FALSE(ParseClose({0}));
    EXPECT_EQ(ParseClose({0, 0}), std::string());
    EXPECT_EQ(ParseClose(Concat({{0, 5}, Text("hello")})), "hello");
    EXPECT_EQ(ParseClose(Concat({{0, 200}, Text("hello")})), "hello") << "reason longer than the body";
    EXPECT_EQ(ParseClose(Concat({{0, 3}, Text("hello")})), "hel");
    EXPECT_EQ(ParseClose(Concat({{0, 5}, {'h', 0, 'l', 'l', 'o'}})), "h");
    EXPECT_EQ(ParseClose(Concat({{0, 255}, Bytes(255, 'r')})), std::string(255, 'r'));
    EXPECT_EQ(ParseClose(Concat({{1, 0}, Bytes(300, 'r')})), std::string()) << "length 256";
}

}  // namespace
