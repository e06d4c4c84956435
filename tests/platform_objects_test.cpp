// The object model and the frame codec, without sockets.
#include "wire.h"

#include <xpc/xpc.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace xpcimpl;
using platform::UniqueFd;

// A closed number makes F_GETFD fail with EBADF, so any result other than -1 means the number
// still names an open descriptor in this process.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each typed getter checks the stored value's type and gives the empty result for its kind when
// the type is wrong or the key is absent: null for pointers, 0 for integers and counts, -1 for
// descriptors.
TEST(XpcObjects, GettersOnTheWrongTypeGiveNothing) {
    xpc_object_t d = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_dictionary_set_string(d, "s", "text");
    xpc_dictionary_set_int64(d, "i", -5);
    EXPECT_EQ(xpc_dictionary_get_string(d, "i"), nullptr);
    EXPECT_EQ(xpc_dictionary_get_int64(d, "s"), 0);
    // The length starts at 99 so the check below shows that a type mismatch writes 0 into it
    // rather than leaving it untouched.
    size_t length = 99;
    EXPECT_EQ(xpc_dictionary_get_data(d, "s", &length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(xpc_dictionary_dup_fd(d, "s"), -1);
    EXPECT_EQ(xpc_dictionary_dup_fd(d, "missing"), -1);
    EXPECT_EQ(xpc_dictionary_get_value(d, "missing"), nullptr);
    // The nested getters are fed a string value or null, so they must check their argument's type
    // themselves.
    EXPECT_EQ(xpc_data_get_bytes_ptr(xpc_dictionary_get_value(d, "s")), nullptr);
    EXPECT_EQ(xpc_string_get_string_ptr(nullptr), nullptr);
    EXPECT_EQ(xpc_get_type(nullptr), nullptr);
    EXPECT_EQ(xpc_dictionary_get_count(xpc_dictionary_get_value(d, "s")), 0u);
    xpc_release(d);
}

// The dictionary stores its own duplicate of the caller's descriptor, and replacing a key drops
// the old value without affecting other holders.
TEST(XpcObjects, SettingAKeyReplacesAndReleasesTheOldValue) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    xpc_object_t d = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_dictionary_set_fd(d, "k", fds[0]);
    // dup_fd hands out a fresh number that the caller owns, so it is closed at once and the stored
    // copy stays valid.
    const int held = xpc_dictionary_dup_fd(d, "k");
    ASSERT_GE(held, 0);
    ::close(held);
    // The extra retain keeps the descriptor object alive after the string replaces it under "k".
    // Without it, the replacement's release would free the object and xpc_fd_dup below would read
    // freed memory.
    xpc_object_t fd_object = xpc_retain(xpc_dictionary_get_value(d, "k"));
    xpc_dictionary_set_string(d, "k", "replaced");
    EXPECT_STREQ(xpc_dictionary_get_string(d, "k"), "replaced");
    EXPECT_EQ(xpc_dictionary_get_count(d), 1u);
    // The descriptor object lives on while we hold it, and closes its copy when freed.
    const int copy = xpc_fd_dup(fd_object);
    ASSERT_GE(copy, 0);
    // Duplicates come back with FD_CLOEXEC set, so they do not leak into child processes.
    EXPECT_TRUE(::fcntl(copy, F_GETFD) & FD_CLOEXEC);
    ::close(copy);
    xpc_release(fd_object);
    xpc_release(d);
    EXPECT_TRUE(is_open(fds[0]));  // the caller's own descriptor is never taken
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(XpcObjects, DescriptorsAreDuplicatedOnEveryCall) {
    // -1 and a number far above anything open are both refused with null instead of wrapping an
    // invalid descriptor.
    EXPECT_EQ(xpc_fd_create(-1), nullptr);
    EXPECT_EQ(xpc_fd_create(1000000), nullptr);
    xpc_object_t f = xpc_fd_create(STDIN_FILENO);
    ASSERT_NE(f, nullptr);
    // Each call makes a new duplicate, so two calls give two distinct numbers that must both be
    // closed.
    const int a = xpc_fd_dup(f), b = xpc_fd_dup(f);
    EXPECT_NE(a, b);
    EXPECT_TRUE(::fcntl(a, F_GETFD) & FD_CLOEXEC);
    ::close(a);
    ::close(b);
    xpc_release(f);
}

TEST(XpcObjects, ErrorsAreGlobalDictionariesWithADescription) {
    EXPECT_EQ(xpc_get_type(XPC_ERROR_CONNECTION_INVALID), XPC_TYPE_ERROR);
    EXPECT_STREQ(xpc_dictionary_get_string(XPC_ERROR_CONNECTION_INVALID, XPC_ERROR_KEY_DESCRIPTION),
                 "Connection invalid");
    EXPECT_STREQ(
        xpc_dictionary_get_string(XPC_ERROR_CONNECTION_INTERRUPTED, XPC_ERROR_KEY_DESCRIPTION),
        "Connection interrupted");
    xpc_release(XPC_ERROR_CONNECTION_INVALID);  // a no-op on the global objects
    EXPECT_NE(XPC_ERROR_CONNECTION_INVALID, XPC_ERROR_CONNECTION_INTERRUPTED);
}

// The test sets expects_reply and message_id by hand, as decoding a request would. The reply's
// reply_to then carries that id, here 41, and a second request for a reply gets null, so each
// request can be answered at most once.
TEST(XpcObjects, ReplyIsMadeOnceAndOnlyForARequest) {
    xpc_object_t local = xpc_dictionary_create(nullptr, nullptr, 0);
    EXPECT_EQ(xpc_dictionary_create_reply(local), nullptr);
    auto* request = static_cast<Dictionary*>(local);
    request->expects_reply = true;
    request->message_id = 41;
    xpc_object_t reply = xpc_dictionary_create_reply(local);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(static_cast<Dictionary*>(reply)->reply_to, 41u);
    EXPECT_EQ(xpc_dictionary_create_reply(local), nullptr);
    xpc_release(reply);
    xpc_release(local);
}

// ---- the codec --------------------------------------------------------------------------

std::vector<uint8_t> encode(xpc_object_t d, std::vector<UniqueFd>& fds) {
    std::vector<uint8_t> out;
    // A failed encode is recorded as a test failure, but the partial bytes are still returned, so
    // callers keep running.
    EXPECT_TRUE(wire::encode_body(*static_cast<Dictionary*>(d), out, fds));
    return out;
}

TEST(XpcWire, EveryValueTypeRoundTrips) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    xpc_object_t d = xpc_dictionary_create(nullptr, nullptr, 0);
    // A multi-byte UTF-8 character checks that strings travel as raw bytes.
    xpc_dictionary_set_string(d, "string", "héllo");
    // The embedded zero bytes and the null, zero-length "empty" entry check that data is carried
    // by length, not by terminator. The empty entry must still come back typed as data.
    xpc_dictionary_set_data(d, "data", "\0\1\2", 3);
    xpc_dictionary_set_data(d, "empty", nullptr, 0);
    // The extremes of both integer types catch any truncation or sign mix-up in the 64-bit
    // encoding.
    xpc_dictionary_set_int64(d, "int64", INT64_MIN);
    xpc_dictionary_set_uint64(d, "uint64", UINT64_MAX);
    xpc_dictionary_set_bool(d, "bool", true);
    // The same descriptor is stored twice, once in the outer and once in the inner dictionary.
    // Each stored value gets its own slot, which is why two descriptors are collected below.
    xpc_dictionary_set_fd(d, "fd", fds[1]);
    xpc_object_t inner = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_dictionary_set_fd(inner, "fd2", fds[1]);
    xpc_dictionary_set_value(d, "inner", inner);
    xpc_release(inner);

    std::vector<UniqueFd> sent;
    const auto body = encode(d, sent);
    ASSERT_EQ(sent.size(), 2u);
    // The decoder takes the collected descriptors and matches them to the body's fd indices, so
    // the inner "fd2" comes back as a descriptor.
    Dictionary* back = wire::decode_body(body.data(), body.size(), sent);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(xpc_dictionary_get_string(back, "string"), "héllo");
    size_t length;
    const void* bytes = xpc_dictionary_get_data(back, "data", &length);
    ASSERT_EQ(length, 3u);
    EXPECT_EQ(std::memcmp(bytes, "\0\1\2", 3), 0);
    xpc_dictionary_get_data(back, "empty", &length);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(xpc_get_type(xpc_dictionary_get_value(back, "empty")), XPC_TYPE_DATA);
    EXPECT_EQ(xpc_dictionary_get_int64(back, "int64"), INT64_MIN);
    EXPECT_EQ(xpc_dictionary_get_uint64(back, "uint64"), UINT64_MAX);
    EXPECT_TRUE(xpc_dictionary_get_bool(back, "bool"));
    // The descriptor that came back writes into the pipe we made.
    const int w = xpc_dictionary_dup_fd(xpc_dictionary_get_value(back, "inner"), "fd2");
    ASSERT_GE(w, 0);
    ASSERT_EQ(::write(w, "x", 1), 1);
    char c = 0;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    ::close(w);
    xpc_release(back);
    xpc_release(d);
    ::close(fds[0]);
    ::close(fds[1]);
}

// Builds bodies by hand to reach the decoder's every refusal.
struct Body {
    std::vector<uint8_t> b;
    Body& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Body& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Body& key(const std::string& k) {
        u32(static_cast<uint32_t>(k.size()));
        b.insert(b.end(), k.begin(), k.end());
        return *this;
    }
};

// Wraps depth single-entry dictionaries, each keyed "d", around one empty dictionary, so the body
// holds depth + 1 dictionaries. nested(kMaxDepth - 1) therefore has exactly kMaxDepth levels and
// must pass, while nested(kMaxDepth) has one level too many.
Body nested(int depth) {
    Body body;
    for (int i = 0; i < depth; ++i) {
        body.u8(1).u32(1).key("d");
    }
    body.u8(1).u32(0);
    return body;
}

// The fds count is how many descriptors arrive with the body. A body is refused when it leaves any
// of them unreferenced, references one twice or references one past the end. For example, index 1
// with only one descriptor is out of range.
TEST(XpcWire, MalformedBodiesAreRefusedAndTheirDescriptorsClosed) {
    const struct {
        const char* what;
        Body body;
        size_t fds;
        bool ok;
    } cases[] = {
        {"empty dictionary", Body().u8(1).u32(0), 0, true},
        {"no bytes", Body(), 0, false},
        {"top is not a dictionary", Body().u8(2).u32(0), 0, false},
        {"truncated count", Body().u8(1).u8(1), 0, false},
        {"truncated entry", Body().u8(1).u32(1).key("k"), 0, false},
        {"string overruns", Body().u8(1).u32(1).key("k").u8(2).u32(9).u8('a'), 0, false},
        {"string with NUL", Body().u8(1).u32(1).key("k").u8(2).u32(1).u8(0), 0, false},
        {"empty key", Body().u8(1).u32(1).key("").u8(7).u8(1), 0, false},
        {"key too long", Body().u8(1).u32(1).key(std::string(1025, 'k')).u8(7).u8(0), 0, false},
        {"key with NUL", Body().u8(1).u32(1).key(std::string("a\0b", 3)).u8(7).u8(0), 0, false},
        {"duplicate key", Body().u8(1).u32(2).key("k").u8(7).u8(0).key("k").u8(7).u8(0), 0, false},
        {"unknown tag", Body().u8(1).u32(1).key("k").u8(99), 0, false},
        {"bad bool", Body().u8(1).u32(1).key("k").u8(7).u8(2), 0, false},
        {"trailing bytes", Body().u8(1).u32(0).u8(0), 0, false},
        {"fd index in range", Body().u8(1).u32(1).key("k").u8(4).u32(0), 1, true},
        {"fd index out of range", Body().u8(1).u32(1).key("k").u8(4).u32(1), 1, false},
        {"fd index used twice", Body().u8(1).u32(2).key("a").u8(4).u32(0).key("b").u8(4).u32(0), 1, false},
        {"more descriptors than indices", Body().u8(1).u32(1).key("k").u8(4).u32(0), 2, false},
        {"nesting at the limit", nested(wire::kMaxDepth - 1), 0, true},
        {"nesting too deep", nested(wire::kMaxDepth), 0, false},
    };
    // Each case opens its own /dev/null descriptors and keeps their numbers, because the vector's
    // owners are handed to the decoder.
    for (const auto& c : cases) {
        std::vector<UniqueFd> fds;
        std::vector<int> numbers;
        for (size_t i = 0; i < c.fds; ++i) {
            fds.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            numbers.push_back(fds.back().get());
        }
        Dictionary* d = wire::decode_body(c.body.b.data(), c.body.b.size(), fds);
        EXPECT_EQ(d != nullptr, c.ok) << c.what;
        xpc_release(d);
        // Whether the body was accepted and then released or refused outright, none of the
        // descriptors sent with it may still be open.
        for (int n : numbers) EXPECT_FALSE(is_open(n)) << c.what << ": descriptor " << n;
    }
}

// The header fields are set exactly at kMaxBody and kMaxFds, so the round trip shows that both
// limits are inclusive.
TEST(XpcWire, HeaderLimits) {
    uint8_t bytes[wire::kHeaderSize];
    wire::Header h;
    h.kind = wire::kReply;
    h.id = 7;
    h.reply_to = 3;
    h.body_length = wire::kMaxBody;
    h.fd_count = wire::kMaxFds;
    wire::encode_header(h, bytes);
    wire::Header back;
    ASSERT_TRUE(wire::decode_header(bytes, back));
    EXPECT_EQ(back.id, 7u);
    EXPECT_EQ(back.reply_to, 3u);

    const struct {
        const char* what;
        std::function<void(wire::Header&, uint8_t*)> change;
    } bad[] = {
        {"body over the limit", [](wire::Header& x, uint8_t*) { x.body_length = wire::kMaxBody + 1; }},
        {"too many descriptors", [](wire::Header& x, uint8_t*) { x.fd_count = wire::kMaxFds + 1; }},
        {"bad kind", [](wire::Header& x, uint8_t*) { x.kind = 9; }},
        {"bad magic", [](wire::Header&, uint8_t* b) { b[0] ^= 0xff; }},
        {"bad version", [](wire::Header&, uint8_t* b) { b[4] = 2; }},
    };
    // Each bad case starts from the valid header. Field edits must happen before encoding, and the
    // call before encoding is the one that counts for them. Byte edits made before encoding are
    // overwritten, so the second call re-applies them to the freshly encoded bytes. Repeating a
    // field edit is harmless.
    for (const auto& c : bad) {
        wire::Header x = h;
        c.change(x, bytes);
        wire::encode_header(x, bytes);
        c.change(x, bytes);  // byte-level changes apply after encoding
        EXPECT_FALSE(wire::decode_header(bytes, back)) << c.what;
    }
}

// The sender enforces the same limits the decoder does. Here d plus kMaxDepth nested levels gives
// kMaxDepth + 1 dictionaries, and the loop below stores kMaxFds + 1 descriptors under distinct
// keys, so encode_body must fail for both.
TEST(XpcWire, MessagesThatCannotTravelAreRefusedBySender) {
    xpc_object_t d = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_object_t cur = d;
    for (int i = 0; i < wire::kMaxDepth; ++i) {
        xpc_object_t next = xpc_dictionary_create(nullptr, nullptr, 0);
        xpc_dictionary_set_value(cur, "d", next);
        xpc_release(next);
        cur = next;
    }
    std::vector<uint8_t> out;
    std::vector<UniqueFd> fds;
    EXPECT_FALSE(wire::encode_body(*static_cast<Dictionary*>(d), out, fds));
    xpc_release(d);

    xpc_object_t many = xpc_dictionary_create(nullptr, nullptr, 0);
    for (uint32_t i = 0; i <= wire::kMaxFds; ++i) {
        xpc_dictionary_set_fd(many, ("fd" + std::to_string(i)).c_str(), STDIN_FILENO);
    }
    out.clear();
    fds.clear();
    EXPECT_FALSE(wire::encode_body(*static_cast<Dictionary*>(many), out, fds));
    xpc_release(many);
}

}  // namespace
