// The object model behind xpc_object_t: every value derives from Object, whose address is the
// xpc_object_t handed out.
#pragma once

#include <xpc/xpc.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace xpcimpl {

struct Object {
    explicit Object(xpc_type_t t) : type(t) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    std::atomic<long> refs{1};
    const xpc_type_t type;
    bool immortal = false;  // the global error objects
};

inline Object* obj(xpc_object_t o) { return static_cast<Object*>(o); }
inline bool is(xpc_object_t o, xpc_type_t t) { return o != nullptr && obj(o)->type == t; }

struct String final : Object {
    explicit String(std::string s) : Object(XPC_TYPE_STRING), value(std::move(s)) {}
    std::string value;
};

struct Data final : Object {
    Data(const void* bytes, size_t length)
        : Object(XPC_TYPE_DATA),
          value(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length) {}
    std::vector<uint8_t> value;
};

struct Fd final : Object {
    explicit Fd(int owned) : Object(XPC_TYPE_FD), fd(owned) {}
    ~Fd() override;
    int fd;
};

struct Int64 final : Object {
    explicit Int64(int64_t v) : Object(XPC_TYPE_INT64), value(v) {}
    int64_t value;
};

struct UInt64 final : Object {
    explicit UInt64(uint64_t v) : Object(XPC_TYPE_UINT64), value(v) {}
    uint64_t value;
};

struct Bool final : Object {
    explicit Bool(bool v) : Object(XPC_TYPE_BOOL), value(v) {}
    bool value;
};

// Dictionaries and error objects share the representation: errors are dictionaries with a
// description, of type XPC_TYPE_ERROR.
struct Dictionary final : Object {
    explicit Dictionary(xpc_type_t t = XPC_TYPE_DICTIONARY) : Object(t) {}
    ~Dictionary() override;

    std::map<std::string, Object*> entries;  // each value holds one reference

    // Set on dictionaries that arrived over a connection (remote is retained).
    xpc_connection_t remote = nullptr;
    uint64_t message_id = 0;
    bool expects_reply = false;
    std::atomic<bool> reply_created{false};

    // Set on replies made with xpc_dictionary_create_reply.
    bool is_reply = false;
    uint64_t reply_to = 0;
};

inline bool is_dictionary_like(xpc_object_t o) {
    return is(o, XPC_TYPE_DICTIONARY) || is(o, XPC_TYPE_ERROR);
}

// Takes over the reference of value.
void dictionary_put(Dictionary* d, const std::string& key, Object* value);

// Duplicates fd as a close-on-exec descriptor; -1 on failure.
int dup_cloexec(int fd);

}  // namespace xpcimpl
