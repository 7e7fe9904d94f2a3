#!/usr/bin/env python3
"""Writes the hand-made seed inputs of every fuzz target into DIR/<target>/.

The kept corpus (fuzz/corpus) is these seeds plus the units fuzzing found
that reach code the seeds do not: into a fresh copy of the seeds,
  fuzz_X -merge=1 -use_counters=0 SEEDS_COPY/fuzz_X FOUND_DIR...
"""
import base64
import os
import struct
import sys

MAGIC = b"KX_PROXY"


def header(msg_type, length):
    return MAGIC + struct.pack(">HH", msg_type, length)


def init_body(first=1, received=0, direct=0, port=443, ip=b"10.0.0.5", tail=None):
    body = struct.pack(">BQB", first, received, direct) + struct.pack(">HH", port, len(ip)) + ip
    if tail is not None:
        body += struct.pack(">H", len(tail)) + tail
    return body


def init_ack_body(received=0, session=b"sess-1", public=None, port=0):
    body = struct.pack(">BQB", 1, received, 0) + struct.pack(">H", len(session)) + session
    if public is not None:
        body += struct.pack(">BH", len(public), port) + public
    return body


def close_body(reason=b"", claimed=None):
    return struct.pack(">H", len(reason) if claimed is None else claimed) + reason


def message(msg_type, body, claimed=None):
    return header(msg_type, len(body) if claimed is None else claimed) + body


INIT_ACKS = {
    "identity_only": init_ack_body(),
    "public_address": init_ack_body(received=1234, public=b"203.0.113.9", port=40000),
    "empty_identity": init_ack_body(session=b""),
    "eleven_bytes": init_ack_body()[:11],
    "identity_1023": init_ack_body(session=b"i" * 1023),
    "identity_1024": init_ack_body(session=b"i" * 1024),
    "identity_cut_short": init_ack_body(session=b"abcdef")[:-2],
    "identity_with_zero": init_ack_body(session=b"ab\0cd"),
    "public_record_short": init_ack_body() + b"\x05\x00",
    "public_ip_64": init_ack_body(public=b"p" * 64, port=1),
    "public_ip_cut": init_ack_body(public=b"198.51.100.7", port=9)[:-3],
}

CLOSES = {
    "empty_reason": close_body(),
    "reason": close_body(b"data lost"),
    "one_byte": b"\x00",
    "nothing": b"",
    "reason_255": close_body(b"r" * 255),
    "reason_256": close_body(b"r" * 256),
    "reason_cut_short": close_body(b"short", claimed=40),
    "reason_with_zero": close_body(b"ab\0cd"),
    "header_and_body": message(10, close_body(b"unknown session")),
}

CHUNKS = {
    "init_ack": message(2, init_ack_body()),
    "init_ack_then_data": message(2, init_ack_body()) + b"d" * 100,
    "init_ack_then_close": message(2, init_ack_body()) + message(10, close_body(b"bye")),
    "close_length_zero_with_reason": message(10, close_body(b"hello"), claimed=0),
    "partial": message(2, init_ack_body())[:-3],
    "skipped_type": message(7, b"abc") + b"tail",
    "slice": MAGIC[:5],
    "slice_after_message": message(7, b"") + MAGIC[:3],
    "data": b"GET / HTTP/1.1\r\n\r\n",
    "empty": b"",
    "magic_only": MAGIC,
}

REPLIES = {
    "connected_11": b"HTTP/1.1 200 Connection established\r\n\r\n",
    "connected_10": b"HTTP/1.0 200 OK\r\nProxy-agent: test\r\n\r\n",
    "auth_required": b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                     b"Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n\r\n",
    "forbidden": b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
    "incomplete": b"HTTP/1.1 200 Connection established\r\n",
    "status_late": b" " * 25 + b"HTTP/1.1 200 OK\r\n\r\n",
    "zero_inside": b"HTTP/1.1 200\0 OK\r\n\r\n",
    "long_headers": b"HTTP/1.1 200 OK\r\n" + b"X-Pad: " + b"p" * 600 + b"\r\n\r\n",
    "status_text_short": b"HTTP/1.1 5",
}

PARAMS = {
    "both": b"zelport=443;rdtport=9000",
    "udt_only": b"rdtport=9000",
    "equals_at_end": b"zelport=",
    "space_before_equals": b"zelport =443",
    "letters": b"zelport=abc",
    "inside_word": b"xzelport=7",
    "first_occurrence_only": b"zelport;zelport=7",
    "space_after_equals": b"zelport= 443",
    "minus_one": b"zelport=-1",
    "overflow": b"zelport=99999999999999999999&rdtport=-99999999999",
    "plus_sign": b"rdtport=+65536,zelport=\t\n12",
}

SERVER_INITS = {
    "first_connect": message(1, init_body()),
    "extra_data": message(1, init_body(tail=b"extra")),
    "resume": message(1, init_body(first=0, received=5000, tail=b"sess-1")),
    "ipv6": message(1, init_body(port=8443, ip=b"fe80::1", direct=1)),
    "bad_flags": message(1, init_body(first=2)),
    "wrong_type": message(2, init_body()),
    "too_short": message(1, init_body()[:13]),
    "too_long": header(1, 5000) + init_body(),
    "address_past_end": message(1, init_body()[:-2]),
    "tail_length_wrong": message(1, init_body() + struct.pack(">H", 9) + b"abc"),
    "tail_one_byte": message(1, init_body() + b"\x00"),
    "header_only": header(1, 22),
    "magic_prefix": MAGIC[:4],
    "not_magic": b"GET / HTTP/1.1\r\n",
    "followed_by_data": message(1, init_body()) + b"early bytes",
}


def ice_message(size, fill):
    return b"IceP\x01\x00\x01\x00\x00\x00" + struct.pack("<I", size) + fill * (size - 14)


ICE = {
    # First byte odd: well-formed messages, sizes and cuts from the bytes after it.
    "well_formed": b"\x01\x03\x00\x05\x02" + b"\x10\x20\x30\x40",
    # First byte even: two cut bytes, then the stream itself.
    "two_messages": b"\x00\x00\x07" + ice_message(20, b"a") + ice_message(14, b""),
    "cut_in_header": b"\x00\x00\x05" + ice_message(30, b"b"),
    "bad_magic": b"\x00\x00\x00" + b"IceX" + ice_message(14, b"")[4:],
    "size_below_header": b"\x00\x00\x00IceP\x01\x00\x01\x00\x00\x00\x0d\x00\x00\x00",
    "header_in_body": b"\x00\x00\x10" + ice_message(40, b"c")[:20] + ice_message(14, b""),
}

# A flags byte (bit 0 SOCKS4, bit 1 credentials, bit 2 a host name), a cut
# byte, then what the proxy sends.
SOCKS = {
    "socks5_granted": b"\x00\x03" + b"\x05\x00" + b"\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38" + b"tunnel",
    "socks5_auth": b"\x06\x02" + b"\x05\x02" + b"\x01\x00" + b"\x05\x00\x00\x03\x04name\x00\x50",
    "socks5_auth_rejected": b"\x02\x01" + b"\x05\x02\x01\x01",
    "socks5_no_method": b"\x02\x00\x05\xff",
    "socks5_refused": b"\x00\x05" + b"\x05\x00" + b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00",
    "socks5_ipv6_bound": b"\x00\x09" + b"\x05\x00" + b"\x05\x00\x00\x04" + b"\x00" * 15 + b"\x01\x00\x50",
    "socks5_bad_atyp": b"\x00\x02" + b"\x05\x00\x05\x00\x00\x07",
    "socks4_granted": b"\x03\x04" + b"\x00\x5a\x00\x00\x00\x00\x00\x00" + b"data",
    "socks4a_rejected": b"\x05\x01" + b"\x00\x5b\x00\x00\x00\x00\x00\x00",
    "http_instead": b"\x00\x07" + b"HTTP/1.1 400 Bad Request\r\n\r\n",
}

# A selector byte (even: a Proxy-Authenticate value, odd: an NTLM CHALLENGE
# message), then the bytes. The CHALLENGE is the one MS-NLMP 4.2.4 publishes.
NTLM_CHALLENGE = bytes.fromhex("4e544c4d53535000020000000c000c003800000033828ae20123456789abcdef00000000000000002400240044000000060070170000000f53006500720076006500720002000c0044006f006d00610069006e0001000c0053006500720076006500720000000000")
CHALLENGES = {
    "header_several": b"\x00" + b'Basic realm="a", Digest realm="b", qop="auth,auth-int", nonce="n\\"q", stale=true',
    "header_token68": b"\x00NTLM " + base64.b64encode(NTLM_CHALLENGE),
    "header_negotiate": b"\x00Negotiate, NTLM, Basic realm=\"x\"",
    "header_commas": b"\x00 , ,Digest  realm=\"r\" ,,algorithm=SHA-256, userhash=true",
    "ntlm_published": b"\x01" + NTLM_CHALLENGE,
    "ntlm_cut": b"\x01" + NTLM_CHALLENGE[:47],
}

TARGETS = {
    "fuzz_init_ack": INIT_ACKS,
    "fuzz_close_body": CLOSES,
    "fuzz_chunk_reader": CHUNKS,
    "fuzz_http_proxy_reply": REPLIES,
    "fuzz_tunnel_param": PARAMS,
    "fuzz_server_init": SERVER_INITS,
    "fuzz_ice_checker": ICE,
    "fuzz_socks_reply": SOCKS,
    "fuzz_proxy_challenge": CHALLENGES,
}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: seeds.py DIR")
    for target, seeds in TARGETS.items():
        folder = os.path.join(sys.argv[1], target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main()
