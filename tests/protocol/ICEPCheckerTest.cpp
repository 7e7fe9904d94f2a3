/*
 * Checks the stream checker that follows Ice messages through arbitrary pieces of data and says
 * for each piece whether it still fits. Two values carry over between pieces: the body bytes still
 * expected and the bytes of a header cut in half. The tests compare both with worked values, then
 * compare split streams with the same stream checked whole, and finally try random cuts. A failed
 * check clears both values, so the next piece is read as the start of a new header.
 */
#include "service/proxy/ICEPChecker.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "log/HostLog.h"
#include "support/RecordingLogger.h"

namespace zel {

// Puts a checker into the states its own algorithm never reaches.
class ICEPCheckerTestPeer {
public:
    // Writes both carried values directly. The filler bytes need not form a valid header, since
    // only their number matters for the states tested here.
    static void Force(ICEPChecker& checker, uint32_t remaining, size_t partialBytes) {
        checker.remaining = remaining;
        checker.partialHeader.reset(new QMPacketBuffer);
        const std::vector<uint8_t> bytes(partialBytes, 'I');
        checker.partialHeader->Append(bytes.data(), bytes.size());
    }
};

}  // namespace zel

namespace {

using Bytes = std::vector<uint8_t>;
using zel::ICEPChecker;

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The range is half open: from is included, to is not, so adjoining slices put together give back
// the original.
Bytes Slice(const Bytes& bytes, size_t from, size_t to) { return Bytes(bytes.begin() + from, bytes.begin() + to); }

// An Ice header announcing a message of `size` bytes in all.
Bytes Header(uint32_t size) {
    // The size fills bytes 10 to 13, lowest byte first, and counts the 14 header bytes too: 300 is
    // written as 2C 01 00 00 and announces 286 body bytes.
    return {'I', 'c', 'e', 'P', 1, 0, 1, 0, 0, 0, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
            static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
}

// A whole message; its body holds no 'I', so no magic anywhere inside it.
Bytes Message(uint32_t size, uint8_t seed = 0) {
    // The size must be at least 14; a smaller one would wrap around in the unsigned subtraction
    // and ask for a body of nearly 4 GB.
    Bytes body(size - 14);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>('a' + (seed + i) % 26);
    return Concat({Header(size), body});
}

bool CheckPiece(ICEPChecker& checker, const Bytes& piece) {
    return checker.Check(static_cast<uint32_t>(piece.size()), zel::MakePacket(piece.data(), piece.size()));
}

// The pieces go to one checker in order, with one answer for each, so both vectors must have the
// same length. The remaining count is compared only after the last piece.
struct IceCase {
    const char* name;
    std::vector<Bytes> pieces;
    std::vector<bool> answers;
    uint32_t remainingAfter;
};

TEST(ICEPChecker, EdgeCases) {
    const Bytes m32 = Message(32);
    // A complete 40-byte message (14 + 4 + 22) whose body begins with the magic. The checker takes
    // this for a new message arriving where a body should be, that is, for lost bytes.
    const Bytes iceBody40 = Concat({Header(40), {'I', 'c', 'e', 'P'}, Bytes(22, 'b')});
    // The last number is the announced size less what has arrived: 32 bytes cut at 20 leave 12. A
    // body stretch that starts with the magic fails only if at least 14 bytes of it, a full
    // header's length, are in view; with 13 it passes as body, so 26 - 13 = 13 remain.
    const IceCase cases[] = {
        {"one whole message", {m32}, {true}, 0},
        {"two messages, second header only", {Concat({m32, Header(14)})}, {true}, 0},
        {"size 0x20 announces 18 body bytes", {Header(32)}, {true}, 18},
        {"header split after 5", {Slice(m32, 0, 5), Concat({Slice(m32, 5, 32), Message(20)})}, {true, true}, 0},
        {"header split after 5, next piece ends in body", {Slice(m32, 0, 5), Slice(m32, 5, 20)}, {true, true}, 12},
        {"header split after 13, then 1 byte", {Slice(m32, 0, 13), Slice(m32, 13, 14)}, {true, true}, 18},
        {"size 13", {Header(13)}, {false}, 0},
        {"size 0", {Header(0)}, {false}, 0},
        {"size 13 in a split header", {Slice(Header(13), 0, 7), Slice(Header(13), 7, 14)}, {true, false}, 0},
        {"no magic", {Concat({Bytes{'I', 'c', 'e', 'Q'}, Slice(m32, 4, 32)})}, {false}, 0},
        {"no magic in a split header", {Bytes{'X'}, Slice(m32, 1, 32)}, {true, false}, 0},
        {"magic at body start, 14 in view", {iceBody40}, {false}, 0},
        {"magic at body start, 13 in view", {Header(40), Slice(iceBody40, 14, 27)}, {true, true}, 13},
        {"continued body starting with magic, 14 long", {Slice(m32, 0, 20), Concat({{'I', 'c', 'e', 'P'}, Bytes(10, 'b')})}, {true, false}, 0},
        {"continued body starting with magic, 13 long", {Slice(m32, 0, 18), Concat({{'I', 'c', 'e', 'P'}, Bytes(9, 'b')})}, {true, true}, 1},
        {"magic inside a body is not looked at", {Concat({Header(40), Bytes(2, 'b'), {'I', 'c', 'e', 'P'}, Bytes(20, 'b')})}, {true}, 0},
        {"empty piece", {Slice(m32, 0, 20), {}, Slice(m32, 20, 32)}, {true, true, true}, 0},
        {"empty piece inside a header", {Slice(m32, 0, 6), {}, Slice(m32, 6, 32)}, {true, true, true}, 0},
        {"fresh start after a failure", {Header(3), m32}, {false, true}, 0},
        {"largest size", {Header(0xFFFFFFFFu), Bytes(1900, 'b')}, {true, true}, 0xFFFFFFFFu - 14 - 1900},
    };
    for (const IceCase& c : cases) {
        ICEPChecker checker;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(CheckPiece(checker, c.pieces[i]), c.answers[i]) << c.name << ", piece " << i;
        }
        EXPECT_EQ(checker.Remaining(), c.remainingAfter) << c.name;
        // A failure must not leave a partial header behind, or the next piece would be glued to
        // bytes already rejected.
        if (!c.answers.back()) {
            EXPECT_EQ(checker.PartialHeaderSize(), 0u) << c.name;
        }
    }
}

// A header cut at any point answers as the stream checked whole, when the
// second piece carries the rest of the stream.
TEST(ICEPChecker, SplitHeaderAgreesWithWholeStream) {
    // Each stream opens with a 20-byte message, so the header under test starts at offset 20. The
    // second, third and fourth streams must fail when checked whole; the others pass, the last
    // with 16 body bytes outstanding.
    const std::vector<Bytes> streams = {
        Concat({Message(20), Message(14), Message(100)}),
        Concat({Message(20), Header(40), {'I', 'c', 'e', 'P'}, Bytes(22, 'b')}),   // lost bytes in view
        Concat({Message(20), Header(13), Bytes(30, 'b')}),                          // undersized
        Concat({Message(20), {'I', 'c', 'E', 'P'}, Bytes(30, 'b')}),                // bad magic
        Concat({Message(20), Header(30)}),                                          // ends in a body
    };
    for (size_t s = 0; s < streams.size(); ++s) {
        const Bytes& stream = streams[s];
        ICEPChecker whole;
        const bool wholeAnswer = CheckPiece(whole, stream);
        // The cuts 1 to 13 cover each incomplete header length; 0 would leave nothing to hold
        // over, and 14 would be a full header.
        for (size_t cut = 1; cut <= 13; ++cut) {
            const size_t at = 20 + cut;  // inside the header after the first message
            ICEPChecker split;
            // The first piece passes even in the streams with a bad magic or size, because a
            // header is judged only once all its 14 bytes are there.
            ASSERT_TRUE(CheckPiece(split, Slice(stream, 0, at))) << "stream " << s << " cut " << cut;
            EXPECT_EQ(split.PartialHeaderSize(), cut) << "stream " << s;
            EXPECT_EQ(CheckPiece(split, Slice(stream, at, stream.size())), wholeAnswer) << "stream " << s << " cut " << cut;
            EXPECT_EQ(split.Remaining(), whole.Remaining()) << "stream " << s << " cut " << cut;
            EXPECT_EQ(split.PartialHeaderSize(), whole.PartialHeaderSize()) << "stream " << s << " cut " << cut;
        }
    }
}

// Well-formed messages stay consistent however the stream is cut.
TEST(ICEPChecker, WellFormedStreamPassesAnyCutting) {
    // The seed differs from run to run and is printed on failure, so that a failing sequence can
    // be repeated by putting it in here.
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    Bytes stream;
    for (int i = 0; i < 300; ++i) {
        // Sizes run from 14, a header without a body, to 3013, so one message may span several
        // pieces and one piece several messages.
        stream = Concat({stream, Message(14 + random() % 3000, static_cast<uint8_t>(i))});
    }
    for (int round = 0; round < 20; ++round) {
        ICEPChecker checker;
        size_t at = 0;
        while (at < stream.size()) {
            // Lengths run from 0 to 1920. An empty piece does not advance the position but must
            // still be accepted without disturbing the state.
            const size_t length = std::min<size_t>(stream.size() - at, random() % 1921);
            ASSERT_TRUE(CheckPiece(checker, Slice(stream, at, at + length))) << "seed " << seed << " at " << at;
            at += length;
        }
        // The stream ends on a message boundary, so neither body bytes nor header bytes may be
        // outstanding.
        EXPECT_EQ(checker.Remaining(), 0u) << "seed " << seed;
        EXPECT_EQ(checker.PartialHeaderSize(), 0u) << "seed " << seed;
    }
}

TEST(ICEPChecker, ExaminesOnlyTheGivenSizeAndNeverMoreThanHeld) {
    // Four bytes follow the message. If the checker read past the given size of 20, they would
    // show up as a partial header of 4.
    const Bytes bytes = Concat({Message(20), Bytes{'j', 'u', 'n', 'k'}});
    ICEPChecker checker;
    zel::PacketPtr piece = zel::MakePacket(bytes.data(), bytes.size());
    EXPECT_TRUE(checker.Check(20, piece));
    EXPECT_EQ(checker.PartialHeaderSize(), 0u);
    EXPECT_EQ(piece->Size(), bytes.size()) << "the piece is not changed";

    ICEPChecker overlong;
    // The claimed size is far above the 10 bytes held; the checker must stop at those 10, which
    // are too few for a header and are kept.
    EXPECT_TRUE(overlong.Check(10000, zel::MakePacket(bytes.data(), 10)));
    EXPECT_EQ(overlong.PartialHeaderSize(), 10u);
}

TEST(ICEPChecker, ResetForgetsHalfHeadersAndBodies) {
    ICEPChecker checker;
    ASSERT_TRUE(CheckPiece(checker, Slice(Message(32), 0, 9)));
    checker.Reset();
    EXPECT_EQ(checker.PartialHeaderSize(), 0u);
    EXPECT_TRUE(CheckPiece(checker, Message(32)));
    ASSERT_TRUE(CheckPiece(checker, Header(50)));
    checker.Reset();
    EXPECT_EQ(checker.Remaining(), 0u);
    // Without the reset these 20 bytes would pass as part of the 36 body bytes still expected.
    // After it they are read as a header and fail for lack of the magic.
    EXPECT_FALSE(CheckPiece(checker, Bytes(20, 'b')));
}

TEST(ICEPChecker, ImpossibleStatesAreReportedWithTheirLines) {
    zeltest::RecordingLogger logger;
    zel::SetHostLogger(&logger);
    struct Case {
        uint32_t remaining;
        size_t partial;
        const char* line;
    };
    // The first state expects body bytes while also holding part of a header; the second holds 14
    // bytes as partial, though that many make a complete header.
    for (const Case& c : {Case{5, 3, "Assert! file:ICEPChecker.cpp, line:20"},
                          Case{0, 14, "Assert! file:ICEPChecker.cpp, line:26"}}) {
        logger.Clear();
        ICEPChecker checker;
        zel::ICEPCheckerTestPeer::Force(checker, c.remaining, c.partial);
        EXPECT_FALSE(CheckPiece(checker, Message(32)));
        EXPECT_EQ(logger.Count(c.line), 1u);
        EXPECT_EQ(logger.Lines().at(0).level, 3);
        EXPECT_EQ(checker.Remaining(), 0u);
        EXPECT_EQ(checker.PartialHeaderSize(), 0u);
        // The impossible state costs one failed piece and one log entry; after that the checker
        // works again without a call to Reset.
        EXPECT_TRUE(CheckPiece(checker, Message(32)));
    }
    // The logger is local to this test, so the global pointer must be cleared before it goes out
    // of scope.
    zel::SetHostLogger(nullptr);
}

}  // namespace
