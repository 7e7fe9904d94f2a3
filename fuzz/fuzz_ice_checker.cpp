// Drives the Ice framing checker with arbitrary pieces and with well-formed
// streams cut arbitrarily, checking its state promises after every piece.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "service/proxy/ICEPChecker.h"

namespace {

using zel::ICEPChecker;

bool CheckPiece(ICEPChecker& checker, const uint8_t* bytes, size_t length) {
    const bool answer = checker.Check(static_cast<uint32_t>(length), zel::MakePacket(bytes, length));
    FUZZ_REQUIRE(checker.PartialHeaderSize() < ICEPChecker::kIceHeaderSize);
    FUZZ_REQUIRE(checker.PartialHeaderSize() == 0 || checker.Remaining() == 0);
    FUZZ_REQUIRE(answer || (checker.Remaining() == 0 && checker.PartialHeaderSize() == 0));
    return answer;
}

// Cut lengths are taken from the front of the input, the stream from the rest.
struct Input {
    const uint8_t* data;
    size_t size;
    uint8_t Take() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
};

// Arbitrary bytes in pieces; wherever a cut leaves no body pending, the
// stream checked whole that passed must pass cut there, ending alike.
void RawPieces(Input in) {
    const size_t cut = in.Take() * 8u + in.Take();
    const std::vector<uint8_t> stream(in.data, in.data + std::min<size_t>(in.size, zel::QMPacketBuffer::kPayloadRoom));
    ICEPChecker whole;
    const bool wholeAnswer = CheckPiece(whole, stream.data(), stream.size());
    if (cut > stream.size()) return;
    ICEPChecker split;
    const bool first = CheckPiece(split, stream.data(), cut);
    if (split.Remaining() != 0) return;
    const bool second = CheckPiece(split, stream.data() + cut, stream.size() - cut);
    if (!wholeAnswer) return;
    FUZZ_REQUIRE(first && second);
    FUZZ_REQUIRE(split.Remaining() == whole.Remaining() && split.PartialHeaderSize() == whole.PartialHeaderSize());
}

// Whole messages whose bodies hold no 'I' pass however they are cut.
void WellFormed(Input in) {
    std::vector<uint8_t> stream;
    const size_t messages = in.Take() % 16 + 1;
    for (size_t m = 0; m < messages; ++m) {
        const uint32_t size = 14 + in.Take() * 4u;
        const uint8_t header[14] = {'I', 'c', 'e', 'P', 1, 0, 1, 0, 0, 0, static_cast<uint8_t>(size),
                                    static_cast<uint8_t>(size >> 8), 0, 0};
        stream.insert(stream.end(), header, header + 14);
        const uint8_t fill = static_cast<uint8_t>('a' + m % 26);
        stream.insert(stream.end(), size - 14, fill);
    }
    ICEPChecker checker;
    size_t at = 0;
    while (at < stream.size()) {
        // A piece is at most what one buffer carries.
        const size_t wanted = in.size ? in.Take() * 8u : zel::QMPacketBuffer::kPayloadRoom;
        const size_t length = std::min({stream.size() - at, wanted, zel::QMPacketBuffer::kPayloadRoom});
        FUZZ_REQUIRE(CheckPiece(checker, stream.data() + at, length));
        at += length;
    }
    FUZZ_REQUIRE(checker.Remaining() == 0 && checker.PartialHeaderSize() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    if (in.Take() & 1) {
        WellFormed(in);
    } else {
        RawPieces(in);
    }
    return 0;
}
