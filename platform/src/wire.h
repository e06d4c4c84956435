// The frame format on the socket. One frame per message:
//
//   header, 32 bytes little-endian: magic "QXPC", version, kind, 2 reserved bytes, message id,
//   id of the message replied to, body length, descriptor count
//   body: one dictionary as type-tagged values with explicit lengths; a descriptor value is an
//   index into the frame's descriptors, which travel as one SCM_RIGHTS control message with the
//   frame's first bytes.
//
// Encoding and decoding are pure functions over bytes and descriptor lists, so the decoder can
// be fuzzed without sockets. Every limit is checked on receipt; a frame beyond one is malformed.
#pragma once

#include "object.h"

#include <platform/unique_fd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace xpcimpl {
namespace wire {

constexpr uint32_t kMagic = 0x43505851;  // "QXPC"
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 32;
constexpr uint32_t kMaxBody = 64u << 20;
constexpr uint32_t kMaxFds = 253;  // SCM_MAX_FD
constexpr int kMaxDepth = 32;
constexpr uint32_t kMaxKey = 1024;
constexpr size_t kMaxQueued = 64u << 20;

enum Kind : uint8_t { kMessage = 1, kRequest = 2, kReply = 3 };

struct Header {
    uint8_t kind = kMessage;
    uint64_t id = 0;
    uint64_t reply_to = 0;
    uint32_t body_length = 0;
    uint32_t fd_count = 0;
};

void encode_header(const Header& header, uint8_t out[kHeaderSize]);
// False when the magic, version, kind or a limit is wrong.
bool decode_header(const uint8_t in[kHeaderSize], Header& header);

// Serialises a dictionary. The descriptors of its fd values are duplicated into fds in index
// order. False when the message cannot travel (too deep, too many descriptors, too large).
bool encode_body(const Dictionary& message, std::vector<uint8_t>& out,
                 std::vector<platform::UniqueFd>& fds);

// Decodes a body whose descriptors are fds (all taken over: those the values use move into
// them; the rest are closed). Returns a new dictionary, or nullptr when the body is malformed,
// which includes a descriptor that no value uses or that two values use.
Dictionary* decode_body(const uint8_t* body, size_t length,
                        std::vector<platform::UniqueFd>& fds);

}  // namespace wire
}  // namespace xpcimpl
