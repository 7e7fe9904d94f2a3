#pragma once

// The fixed-size records of the tunnel protocol. Every integer is big-endian
// on the wire; each routine writes or reads its fields in wire order and, run
// in place, stops quietly after its last whole field.

#include <cstddef>
#include <cstdint>

#include "buffer/QMPacketView.h"

namespace zel {

constexpr uint8_t kProxyMagic[8] = {'K', 'X', '_', 'P', 'R', 'O', 'X', 'Y'};
constexpr size_t kProxyMagicSize = sizeof kProxyMagic;

constexpr uint16_t kProxyMsgInit = 1;
constexpr uint16_t kProxyMsgInitAck = 2;
constexpr uint16_t kProxyMsgClose = 10;

// Framing of every control message; m_msgLen counts the body after it.
struct ProxyMsgHeader {
    static constexpr size_t kPackedSize = 12;
    uint8_t m_magic[kProxyMagicSize] = {};
    uint16_t m_msgType = 0;
    uint16_t m_msgLen = 0;

    void Serialize(QMPacketView& view, RecordDirection direction) {
        for (uint8_t& byte : m_magic) SerializeField(view, direction, byte);
        SerializeField(view, direction, m_msgType);
        SerializeField(view, direction, m_msgLen);
    }
};

// Opening of the init and init-ack bodies.
struct InitRecord {
    static constexpr size_t kPackedSize = 10;
    uint8_t m_firstConnect = 0;
    uint64_t m_byteReceived = 0;
    uint8_t m_directChannel = 0;

    void Serialize(QMPacketView& view, RecordDirection direction) {
        SerializeField(view, direction, m_firstConnect);
        SerializeField(view, direction, m_byteReceived);
        SerializeField(view, direction, m_directChannel);
    }
};

// Destination port and the length of the address text that follows.
struct DestRecord {
    static constexpr size_t kPackedSize = 4;
    uint16_t m_destPort = 0;
    uint16_t m_destIpLen = 0;

    void Serialize(QMPacketView& view, RecordDirection direction) {
        SerializeField(view, direction, m_destPort);
        SerializeField(view, direction, m_destIpLen);
    }
};

// The u16 length in front of a byte run (extra data, identity, reason).
struct LengthField {
    static constexpr size_t kPackedSize = 2;
    uint16_t m_length = 0;

    void Serialize(QMPacketView& view, RecordDirection direction) { SerializeField(view, direction, m_length); }
};

// Optional tail of the init-ack: the public address as the server saw it.
struct PublicAddrRecord {
    static constexpr size_t kPackedSize = 3;
    uint8_t m_publicIpLen = 0;
    uint16_t m_publicPort = 0;

    void Serialize(QMPacketView& view, RecordDirection direction) {
        SerializeField(view, direction, m_publicIpLen);
        SerializeField(view, direction, m_publicPort);
    }
};

}  // namespace zel
