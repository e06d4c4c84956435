/*
 * Serialises a dictionary into the frame's body layout and parses it back, and does the same for
 * the fixed 32-byte header, with every integer little-endian. Encoder walks the object tree
 * recursively: it writes a tag byte before each value, puts a length in front of keys, strings and
 * data, and duplicates each descriptor into the caller's list so that the body stores only its
 * index. Decoder reads the same layout and checks the bounds before each read. It builds values
 * into owning pointers and marks which descriptors were taken. top accepts a body only if every
 * byte is consumed and every descriptor is used exactly once, and decode_body then clears the
 * list, which closes whatever was left.
 */
#include "wire.h"

#include <cstring>
#include <memory>
#include <string>

namespace xpcimpl {
namespace wire {

namespace {

// These numbers are part of the wire format. Each value in a body starts with one of these bytes,
// and the decoder rejects any other byte, so renumbering one breaks exchange between peers.
enum Tag : uint8_t {
    kTagDictionary = 1,
    kTagString = 2,
    kTagData = 3,
    kTagFd = 4,
    kTagInt64 = 5,
    kTagUInt64 = 6,
    kTagBool = 7,
};

// The low byte is written first: for example, 0x01020304 is appended as 04 03 02 01.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A four-byte length is followed by the raw bytes, with no terminator. Keys, strings and data all
// use this form.
void put_bytes(std::vector<uint8_t>& out, const void* p, size_t n) {
    put_u32(out, static_cast<uint32_t>(n));
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}
// Reads n bytes from the last one to the first, shifting each in, so bytes 04 03 02 01 with n=4
// give 0x01020304. The caller must already know that n bytes are readable.
uint64_t get_le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Appends to buffers the caller owns. On a false return, out and fds are left partly filled, and
// nothing here rolls them back.
class Encoder {
public:
    Encoder(std::vector<uint8_t>& out, std::vector<platform::UniqueFd>& fds)
        : out_(out), fds_(fds) {}

    // depth is the level of the enclosing dictionary. A nested dictionary is sent to dictionary()
    // with the depth it was given, and that function enforces kMaxDepth.
    bool value(const Object* o, int depth) {
        if (o->type == XPC_TYPE_DICTIONARY) return dictionary(static_cast<const Dictionary&>(*o), depth);
        if (o->type == XPC_TYPE_STRING) {
            out_.push_back(kTagString);
            const auto& s = static_cast<const String*>(o)->value;
            put_bytes(out_, s.data(), s.size());
        } else if (o->type == XPC_TYPE_DATA) {
            out_.push_back(kTagData);
            const auto& d = static_cast<const Data*>(o)->value;
            put_bytes(out_, d.data(), d.size());
        } else if (o->type == XPC_TYPE_FD) {
            // The count is checked before duplicating, so no more than kMaxFds descriptors are
            // collected, which is the same limit decode_header applies. The index written is the
            // descriptor's position in fds_, so the first one is 0.
            if (fds_.size() >= kMaxFds) return false;
            // Sending a duplicate leaves the Fd object's own descriptor untouched. If dup_cloexec
            // returns -1, the UniqueFd is empty and the encode fails.
            platform::UniqueFd copy(dup_cloexec(static_cast<const Fd*>(o)->fd));
            if (!copy) return false;
            out_.push_back(kTagFd);
            put_u32(out_, static_cast<uint32_t>(fds_.size()));
            fds_.push_back(std::move(copy));
        } else if (o->type == XPC_TYPE_INT64) {
            out_.push_back(kTagInt64);
            // A signed value travels as its two's-complement bit pattern, and the decoder casts it
            // back the same way.
            put_u64(out_, static_cast<uint64_t>(static_cast<const Int64*>(o)->value));
        } else if (o->type == XPC_TYPE_UINT64) {
            out_.push_back(kTagUInt64);
            put_u64(out_, static_cast<const UInt64*>(o)->value);
        } else if (o->type == XPC_TYPE_BOOL) {
            out_.push_back(kTagBool);
            out_.push_back(static_cast<const Bool*>(o)->value ? 1 : 0);
        } else {
            return false;  // errors and connections do not travel
        }
        // The size is checked after every value, so a body fails as soon as it grows past kMaxBody
        // instead of only at the end.
        return out_.size() <= kMaxBody;
    }

    bool dictionary(const Dictionary& d, int depth) {
        // The top level is depth 1, so bodies can nest at most kMaxDepth dictionaries, which
        // matches the decoder's rule.
        if (depth > kMaxDepth) return false;
        out_.push_back(kTagDictionary);
        // The count comes first. Entries then follow in std::map key order, so two dictionaries
        // with equal content and no descriptors encode to identical bytes.
        put_u32(out_, static_cast<uint32_t>(d.entries.size()));
        for (const auto& entry : d.entries) {
            // Empty keys and keys longer than kMaxKey are refused here, just as the decoder
            // refuses them.
            if (entry.first.empty() || entry.first.size() > kMaxKey) return false;
            put_bytes(out_, entry.first.data(), entry.first.size());
            if (!value(entry.second, depth + 1)) return false;
        }
        return out_.size() <= kMaxBody;
    }

private:
    std::vector<uint8_t>& out_;
    std::vector<platform::UniqueFd>& fds_;
};

// Values are built into owning pointers so that a failure half-way frees everything decoded.
struct Release {
    // Drops one reference. Each new object starts with refs at 1, so an Owned that is never
    // released frees its value.
    void operator()(Object* o) const { xpc_release(o); }
};
using Owned = std::unique_ptr<Object, Release>;

class Decoder {
public:
    // used_ holds one flag per received descriptor, and all of them start false.
    Decoder(const uint8_t* p, size_t n, std::vector<platform::UniqueFd>& fds)
        : p_(p), end_(p + n), fds_(fds), used_(fds.size(), false) {}

    // Returns nullptr unless the body starts with a dictionary tag, is read to its last byte and
    // uses every descriptor. On failure, the Owned frees the partly built tree. On success, the
    // caller receives the one reference.
    Dictionary* top() {
        uint8_t tag;
        if (!byte(tag) || tag != kTagDictionary) return nullptr;
        Owned d = dictionary(1);
        // Trailing bytes after the top dictionary make the body malformed.
        if (!d || p_ != end_) return nullptr;
        for (bool u : used_) {
            if (!u) return nullptr;
        }
        return static_cast<Dictionary*>(d.release());
    }

private:
    bool byte(uint8_t& v) {
        // The remaining length is compared before each read, so truncated input fails instead of
        // being read past its end.
        if (end_ - p_ < 1) return false;
        v = *p_++;
        return true;
    }
    bool u32(uint32_t& v) {
        if (end_ - p_ < 4) return false;
        v = static_cast<uint32_t>(get_le(p_, 4));
        p_ += 4;
        return true;
    }
    bool u64(uint64_t& v) {
        if (end_ - p_ < 8) return false;
        v = get_le(p_, 8);
        p_ += 8;
        return true;
    }
    bool bytes(const uint8_t*& start, uint32_t& n) {
        // The length is compared as a size_t against the bytes that remain. start points into the
        // caller's buffer and is valid only while that buffer lives.
        if (!u32(n) || static_cast<size_t>(end_ - p_) < n) return false;
        start = p_;
        p_ += n;
        return true;
    }

    // The nesting limit is checked when a dictionary is entered, so an over-deep body fails before
    // any of its entries are read.
    Owned dictionary(int depth) {
        if (depth > kMaxDepth) return nullptr;
        uint32_t count;
        if (!u32(count)) return nullptr;
        Owned d(new Dictionary);
        auto* dict = static_cast<Dictionary*>(d.get());
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* key;
            uint32_t key_length;
            if (!bytes(key, key_length) || key_length == 0 || key_length > kMaxKey) return nullptr;
            // Keys containing a zero byte are rejected, and so are repeated keys two lines below.
            // Either one makes the whole body malformed.
            if (std::memchr(key, 0, key_length)) return nullptr;
            std::string name(reinterpret_cast<const char*>(key), key_length);
            if (dict->entries.count(name)) return nullptr;
            // Values are read at this dictionary's depth. value() adds one only when it meets a
            // nested dictionary.
            Owned v = value(depth);
            if (!v) return nullptr;
            // release hands the single reference to the map, which keeps the rule that each entry
            // holds one reference.
            dict->entries.emplace(std::move(name), v.release());
        }
        return d;
    }

    Owned value(int depth) {
        uint8_t tag;
        if (!byte(tag)) return nullptr;
        switch (tag) {
            case kTagDictionary:
                return dictionary(depth + 1);
            case kTagString: {
                const uint8_t* s;
                uint32_t n;
                if (!bytes(s, n) || std::memchr(s, 0, n)) return nullptr;
                return Owned(new String(std::string(reinterpret_cast<const char*>(s), n)));
            }
            case kTagData: {
                const uint8_t* s;
                uint32_t n;
                if (!bytes(s, n)) return nullptr;
                return Owned(new Data(s, n));
            }
            case kTagFd: {
                uint32_t index;
                // The index must be in range and not already taken, so two values never share one
                // descriptor. release empties that slot in fds_, so the clear in decode_body does
                // not close the descriptor.
                if (!u32(index) || index >= fds_.size() || used_[index]) return nullptr;
                used_[index] = true;
                return Owned(new Fd(fds_[index].release()));
            }
            case kTagInt64: {
                uint64_t v;
                if (!u64(v)) return nullptr;
                return Owned(new Int64(static_cast<int64_t>(v)));
            }
            case kTagUInt64: {
                uint64_t v;
                if (!u64(v)) return nullptr;
                return Owned(new UInt64(v));
            }
            case kTagBool: {
                uint8_t v;
                // Only 0 and 1 are valid booleans. Any other byte fails the body.
                if (!byte(v) || v > 1) return nullptr;
                return Owned(new Bool(v == 1));
            }
            default:
                return nullptr;
        }
    }

    const uint8_t* p_;
    const uint8_t* end_;
    std::vector<platform::UniqueFd>& fds_;
    std::vector<bool> used_;
};

}  // namespace

// Byte offsets: magic 0–3, version 4, kind 5, two zero bytes at 6–7, id 8–15, reply_to 16–23,
// body_length 24–27, fd_count 28–31. That makes 32 bytes, which is kHeaderSize.
void encode_header(const Header& h, uint8_t out[kHeaderSize]) {
    std::vector<uint8_t> v;
    v.reserve(kHeaderSize);
    put_u32(v, kMagic);
    v.push_back(kVersion);
    v.push_back(h.kind);
    v.push_back(0);
    v.push_back(0);
    put_u64(v, h.id);
    put_u64(v, h.reply_to);
    put_u32(v, h.body_length);
    put_u32(v, h.fd_count);
    std::memcpy(out, v.data(), kHeaderSize);
}

bool decode_header(const uint8_t in[kHeaderSize], Header& h) {
    if (get_le(in, 4) != kMagic || in[4] != kVersion) return false;
    // The kind must lie between kMessage and kReply, and both reserved bytes must be zero.
    if (in[5] < kMessage || in[5] > kReply || in[6] != 0 || in[7] != 0) return false;
    h.kind = in[5];
    h.id = get_le(in + 8, 8);
    h.reply_to = get_le(in + 16, 8);
    h.body_length = static_cast<uint32_t>(get_le(in + 24, 4));
    h.fd_count = static_cast<uint32_t>(get_le(in + 28, 4));
    // The limits are checked here, so a header alone rejects a frame that is too large or carries
    // too many descriptors.
    return h.body_length <= kMaxBody && h.fd_count <= kMaxFds;
}

bool encode_body(const Dictionary& message, std::vector<uint8_t>& out,
                 std::vector<platform::UniqueFd>& fds) {
    Encoder encoder(out, fds);
    // The top-level dictionary starts at depth 1, which is the same starting point Decoder::top
    // uses.
    return encoder.dictionary(message, 1);
}

Dictionary* decode_body(const uint8_t* body, size_t length,
                        std::vector<platform::UniqueFd>& fds) {
    Decoder decoder(body, length, fds);
    Dictionary* d = decoder.top();
    // Slots taken by values are already empty, so this closes only the unused descriptors. When
    // decoding fails, that is all of them.
    fds.clear();  // closes whatever no value took
    return d;
}

}  // namespace wire
}  // namespace xpcimpl
