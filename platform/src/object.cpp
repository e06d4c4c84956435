/*
 * Implements the object API over reference-counted values: typed constructors and checked
 * accessors, dictionaries that own one reference to each value, descriptor objects that own a
 * private duplicate, and two shared error objects marked immortal so retain and release skip them.
 * Accessors test the type first and give a neutral result (null, 0, false or -1) for a null or
 * mismatched object. A reply dictionary is made from a request, carries its message id and a
 * reference to its remote connection, and can be made only once per request.
 */
#include "object.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

// Each type is one static object; describe compares objects against the type handles and prints
// the object's name.
const struct _xpc_type_s _xpc_type_dictionary{"dictionary"}, _xpc_type_string{"string"},
    _xpc_type_data{"data"}, _xpc_type_fd{"fd"}, _xpc_type_int64{"int64"},
    _xpc_type_uint64{"uint64"}, _xpc_type_bool{"bool"}, _xpc_type_error{"error"},
    _xpc_type_connection{"connection"};

namespace xpcimpl {

// An Fd owns its descriptor and closes it on destruction, which is why creating and reading one
// always take duplicates.
Fd::~Fd() { ::close(fd); }

// A dictionary holds one reference to each value and to its remote connection, dropped here.
Dictionary::~Dictionary() {
    for (auto& entry : entries) xpc_release(entry.second);
    if (remote) xpc_release(remote);
}

// Takes over one reference to value; a replaced value is released. Since callers take their
// reference first, putting the same object under the same key leaves its count unchanged.
void dictionary_put(Dictionary* d, const std::string& key, Object* value) {
    auto it = d->entries.find(key);
    if (it != d->entries.end()) {
        xpc_release(it->second);
        it->second = value;
    } else {
        d->entries.emplace(key, value);
    }
}

int dup_cloexec(int fd) {
    if (fd < 0) return -1;
    // A negative descriptor gives -1 without a system call; otherwise the copy is the lowest free
    // number, already close-on-exec.
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

namespace {
xpc_object_t make_error(const char* description) {
    auto* e = new Dictionary(XPC_TYPE_ERROR);
    // Immortal errors are never counted or freed, so handlers can receive the shared instance
    // without retaining it.
    e->immortal = true;
    dictionary_put(e, XPC_ERROR_KEY_DESCRIPTION, new String(description));
    return e;
}

Dictionary* dict(xpc_object_t d) {
    return is_dictionary_like(d) ? static_cast<Dictionary*>(d) : nullptr;
}

template <typename T>
T* typed(xpc_object_t o, xpc_type_t t) {
    return is(o, t) ? static_cast<T*>(o) : nullptr;
}

// Recurses into dictionaries and errors: a dictionary holding "a" as int64 5 prints <dictionary: {
// "a" = <int64: 5> }>, an empty one <dictionary: { }>.
void describe(std::ostream& out, Object* o) {
    if (o == nullptr) {
        out << "<null>";
    } else if (o->type == XPC_TYPE_DICTIONARY || o->type == XPC_TYPE_ERROR) {
        out << "<" << o->type->name << ": {";
        const char* sep = " ";
        for (auto& e : static_cast<Dictionary*>(o)->entries) {
            out << sep << '"' << e.first << "\" = ";
            describe(out, e.second);
            sep = ", ";
        }
        out << " }>";
    } else if (o->type == XPC_TYPE_STRING) {
        out << "<string: \"" << static_cast<String*>(o)->value << "\">";
    } else if (o->type == XPC_TYPE_DATA) {
        out << "<data: " << static_cast<Data*>(o)->value.size() << " bytes>";
    } else if (o->type == XPC_TYPE_FD) {
        out << "<fd: " << static_cast<Fd*>(o)->fd << ">";
    } else if (o->type == XPC_TYPE_INT64) {
        out << "<int64: " << static_cast<Int64*>(o)->value << ">";
    } else if (o->type == XPC_TYPE_UINT64) {
        out << "<uint64: " << static_cast<UInt64*>(o)->value << ">";
    } else if (o->type == XPC_TYPE_BOOL) {
        out << "<bool: " << (static_cast<Bool*>(o)->value ? "true" : "false") << ">";
    } else {
        out << "<" << o->type->name << ">";
    }
}
}  // namespace

}  // namespace xpcimpl

using namespace xpcimpl;

xpc_object_t _xpc_error_connection_interrupted() {
    // Built once on first use, thread-safely as a function-local static, and never freed.
    static xpc_object_t error = make_error("Connection interrupted");
    return error;
}

xpc_object_t _xpc_error_connection_invalid() {
    static xpc_object_t error = make_error("Connection invalid");
    return error;
}

xpc_object_t xpc_retain(xpc_object_t o) {
    // A relaxed increment is enough because the caller already holds a reference; the
    // acquire-release decrement makes earlier writes visible to whichever thread deletes.
    if (o && !obj(o)->immortal) obj(o)->refs.fetch_add(1, std::memory_order_relaxed);
    return o;
}

void xpc_release(xpc_object_t o) {
    if (!o || obj(o)->immortal) return;
    if (obj(o)->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete obj(o);
}

xpc_type_t xpc_get_type(xpc_object_t o) { return o ? obj(o)->type : nullptr; }

// The caller owns the returned strdup copy and must free it.
char* xpc_copy_description(xpc_object_t o) {
    std::ostringstream out;
    describe(out, obj(o));
    return ::strdup(out.str().c_str());
}

// A null C string becomes an empty string object.
xpc_object_t xpc_string_create(const char* s) { return new String(s ? s : ""); }
const char* xpc_string_get_string_ptr(xpc_object_t s) {
    auto* v = typed<String>(s, XPC_TYPE_STRING);
    return v ? v->value.c_str() : nullptr;
}
size_t xpc_string_get_length(xpc_object_t s) {
    auto* v = typed<String>(s, XPC_TYPE_STRING);
    return v ? v->value.size() : 0;
}

xpc_object_t xpc_data_create(const void* bytes, size_t length) {
    // Null bytes give empty data whatever length says.
    return new Data(bytes, bytes ? length : 0);
}
const void* xpc_data_get_bytes_ptr(xpc_object_t d) {
    auto* v = typed<Data>(d, XPC_TYPE_DATA);
    return v ? v->value.data() : nullptr;
}
size_t xpc_data_get_length(xpc_object_t d) {
    auto* v = typed<Data>(d, XPC_TYPE_DATA);
    return v ? v->value.size() : 0;
}

xpc_object_t xpc_int64_create(int64_t value) { return new Int64(value); }
int64_t xpc_int64_get_value(xpc_object_t o) {
    auto* v = typed<Int64>(o, XPC_TYPE_INT64);
    return v ? v->value : 0;
}
xpc_object_t xpc_uint64_create(uint64_t value) { return new UInt64(value); }
uint64_t xpc_uint64_get_value(xpc_object_t o) {
    auto* v = typed<UInt64>(o, XPC_TYPE_UINT64);
    return v ? v->value : 0;
}
xpc_object_t xpc_bool_create(bool value) { return new Bool(value); }
bool xpc_bool_get_value(xpc_object_t o) {
    auto* v = typed<Bool>(o, XPC_TYPE_BOOL);
    return v ? v->value : false;
}

xpc_object_t xpc_fd_create(int fd) {
    // The object keeps its own duplicate, so the caller still owns and must close fd; a failed
    // duplicate returns null.
    const int copy = dup_cloexec(fd);
    return copy < 0 ? nullptr : new Fd(copy);
}
int xpc_fd_dup(xpc_object_t o) {
    auto* v = typed<Fd>(o, XPC_TYPE_FD);
    // Each call yields a new descriptor owned by the caller.
    return v ? dup_cloexec(v->fd) : -1;
}

xpc_object_t xpc_dictionary_create(const char* const* keys, const xpc_object_t* values,
                                   size_t count) {
    auto* d = new Dictionary;
    // Null arrays give an empty dictionary, null pairs are skipped, and a repeated key keeps its
    // last value, releasing the earlier one.
    for (size_t i = 0; keys && values && i < count; ++i) {
        if (keys[i] && values[i]) dictionary_put(d, keys[i], obj(xpc_retain(values[i])));
    }
    return d;
}

xpc_object_t xpc_dictionary_create_reply(xpc_object_t request) {
    auto* req = typed<Dictionary>(request, XPC_TYPE_DICTIONARY);
    // exchange lets only the first call for a request succeed; later calls, and requests that
    // expect no reply, get null.
    if (!req || !req->expects_reply || req->reply_created.exchange(true)) return nullptr;
    auto* reply = new Dictionary;
    reply->is_reply = true;
    reply->reply_to = req->message_id;
    // The reply holds its own reference to the connection, dropped with the reply.
    reply->remote = static_cast<xpc_connection_t>(xpc_retain(req->remote));
    return reply;
}

void xpc_dictionary_set_value(xpc_object_t d, const char* key, xpc_object_t value) {
    auto* dictionary = dict(d);
    if (!dictionary || !key) return;
    // A null value removes the key and releases what it held.
    if (value == nullptr) {
        auto it = dictionary->entries.find(key);
        if (it != dictionary->entries.end()) {
            xpc_release(it->second);
            dictionary->entries.erase(it);
        }
        return;
    }
    dictionary_put(dictionary, key, obj(xpc_retain(value)));
}

xpc_object_t xpc_dictionary_get_value(xpc_object_t d, const char* key) {
    auto* dictionary = dict(d);
    if (!dictionary || !key) return nullptr;
    auto it = dictionary->entries.find(key);
    // The result is borrowed: not retained, valid only while the dictionary keeps it.
    return it == dictionary->entries.end() ? nullptr : it->second;
}

namespace {
// Takes a fresh reference; when it cannot be stored it is released, so nothing leaks, and a null
// value from a failed descriptor copy is a no-op.
void put_new(xpc_object_t d, const char* key, Object* value) {
    auto* dictionary = dict(d);
    if (!dictionary || !key || !value) {
        xpc_release(value);
        return;
    }
    dictionary_put(dictionary, key, value);
}
}  // namespace

void xpc_dictionary_set_string(xpc_object_t d, const char* key, const char* s) {
    put_new(d, key, s ? new String(s) : nullptr);
}
const char* xpc_dictionary_get_string(xpc_object_t d, const char* key) {
    return xpc_string_get_string_ptr(xpc_dictionary_get_value(d, key));
}
void xpc_dictionary_set_data(xpc_object_t d, const char* key, const void* bytes, size_t length) {
    put_new(d, key, new Data(bytes, bytes ? length : 0));
}
const void* xpc_dictionary_get_data(xpc_object_t d, const char* key, size_t* length) {
    xpc_object_t v = xpc_dictionary_get_value(d, key);
    // The length is 0 when the key is missing or holds no data.
    if (length) *length = xpc_data_get_length(v);
    return xpc_data_get_bytes_ptr(v);
}
void xpc_dictionary_set_int64(xpc_object_t d, const char* key, int64_t value) {
    put_new(d, key, new Int64(value));
}
int64_t xpc_dictionary_get_int64(xpc_object_t d, const char* key) {
    return xpc_int64_get_value(xpc_dictionary_get_value(d, key));
}
void xpc_dictionary_set_uint64(xpc_object_t d, const char* key, uint64_t value) {
    put_new(d, key, new UInt64(value));
}
uint64_t xpc_dictionary_get_uint64(xpc_object_t d, const char* key) {
    return xpc_uint64_get_value(xpc_dictionary_get_value(d, key));
}
void xpc_dictionary_set_bool(xpc_object_t d, const char* key, bool value) {
    put_new(d, key, new Bool(value));
}
bool xpc_dictionary_get_bool(xpc_object_t d, const char* key) {
    return xpc_bool_get_value(xpc_dictionary_get_value(d, key));
}
void xpc_dictionary_set_fd(xpc_object_t d, const char* key, int fd) {
    // The dictionary stores a duplicate, so fd stays the caller's.
    put_new(d, key, obj(xpc_fd_create(fd)));
}
int xpc_dictionary_dup_fd(xpc_object_t d, const char* key) {
    return xpc_fd_dup(xpc_dictionary_get_value(d, key));
}

// Iteration stops at the first false from the applier and returns false; an empty dictionary
// returns true.
bool xpc_dictionary_apply(xpc_object_t d, const xpc_dictionary_applier_t& applier) {
    auto* dictionary = dict(d);
    if (!dictionary) return false;
    for (auto& entry : dictionary->entries) {
        if (!applier(entry.first.c_str(), entry.second)) return false;
    }
    return true;
}

size_t xpc_dictionary_get_count(xpc_object_t d) {
    auto* dictionary = dict(d);
    return dictionary ? dictionary->entries.size() : 0;
}

// The connection is borrowed, not retained.
xpc_connection_t xpc_dictionary_get_remote_connection(xpc_object_t d) {
    auto* dictionary = dict(d);
    return dictionary ? dictionary->remote : nullptr;
}
