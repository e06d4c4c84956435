// XPC-style objects and connections for Linux, with the names and guarantees the project's code
// relies on. Values are reference counted; connections talk over Unix-domain sockets in the
// caller's per-user domain directory and carry descriptors with SCM_RIGHTS. Handlers are C++
// callables instead of blocks.
#pragma once

#include <dispatch/dispatch.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

typedef void* xpc_object_t;
typedef struct _xpc_connection_s* xpc_connection_t;
typedef const struct _xpc_type_s* xpc_type_t;
typedef std::function<void(xpc_object_t object)> xpc_handler_t;
typedef std::function<bool(const char* key, xpc_object_t value)> xpc_dictionary_applier_t;

struct _xpc_type_s {
    const char* name;
};

extern const struct _xpc_type_s _xpc_type_dictionary, _xpc_type_string, _xpc_type_data,
    _xpc_type_fd, _xpc_type_int64, _xpc_type_uint64, _xpc_type_bool, _xpc_type_error,
    _xpc_type_connection;

#define XPC_TYPE_DICTIONARY (&_xpc_type_dictionary)
#define XPC_TYPE_STRING (&_xpc_type_string)
#define XPC_TYPE_DATA (&_xpc_type_data)
#define XPC_TYPE_FD (&_xpc_type_fd)
#define XPC_TYPE_INT64 (&_xpc_type_int64)
#define XPC_TYPE_UINT64 (&_xpc_type_uint64)
#define XPC_TYPE_BOOL (&_xpc_type_bool)
#define XPC_TYPE_ERROR (&_xpc_type_error)
#define XPC_TYPE_CONNECTION (&_xpc_type_connection)

// The two connection errors are process-wide objects, compared by identity.
xpc_object_t _xpc_error_connection_interrupted();
xpc_object_t _xpc_error_connection_invalid();
#define XPC_ERROR_CONNECTION_INTERRUPTED (_xpc_error_connection_interrupted())
#define XPC_ERROR_CONNECTION_INVALID (_xpc_error_connection_invalid())
#define XPC_ERROR_KEY_DESCRIPTION "XPCErrorDescription"

#define XPC_CONNECTION_MACH_SERVICE_LISTENER (1 << 0)
#define XPC_CONNECTION_MACH_SERVICE_PRIVILEGED (1 << 1)

// Objects.
xpc_object_t xpc_retain(xpc_object_t object);
void xpc_release(xpc_object_t object);
xpc_type_t xpc_get_type(xpc_object_t object);
char* xpc_copy_description(xpc_object_t object);  // free() the result

xpc_object_t xpc_string_create(const char* string);
const char* xpc_string_get_string_ptr(xpc_object_t string);
size_t xpc_string_get_length(xpc_object_t string);

xpc_object_t xpc_data_create(const void* bytes, size_t length);
const void* xpc_data_get_bytes_ptr(xpc_object_t data);
size_t xpc_data_get_length(xpc_object_t data);

xpc_object_t xpc_int64_create(int64_t value);
int64_t xpc_int64_get_value(xpc_object_t value);
xpc_object_t xpc_uint64_create(uint64_t value);
uint64_t xpc_uint64_get_value(xpc_object_t value);
xpc_object_t xpc_bool_create(bool value);
bool xpc_bool_get_value(xpc_object_t value);

// The object holds a duplicate of fd (close-on-exec); NULL when fd is not open.
xpc_object_t xpc_fd_create(int fd);
// A new duplicate on every call, owned by the caller; -1 on failure.
int xpc_fd_dup(xpc_object_t fd_object);

// Dictionaries. Getters on a missing key or a value of another type give NULL / 0 / -1.
xpc_object_t xpc_dictionary_create(const char* const* keys, const xpc_object_t* values,
                                   size_t count);
xpc_object_t xpc_dictionary_create_reply(xpc_object_t request);
void xpc_dictionary_set_value(xpc_object_t dictionary, const char* key, xpc_object_t value);
xpc_object_t xpc_dictionary_get_value(xpc_object_t dictionary, const char* key);
void xpc_dictionary_set_string(xpc_object_t dictionary, const char* key, const char* string);
const char* xpc_dictionary_get_string(xpc_object_t dictionary, const char* key);
void xpc_dictionary_set_data(xpc_object_t dictionary, const char* key, const void* bytes,
                             size_t length);
const void* xpc_dictionary_get_data(xpc_object_t dictionary, const char* key, size_t* length);
void xpc_dictionary_set_int64(xpc_object_t dictionary, const char* key, int64_t value);
int64_t xpc_dictionary_get_int64(xpc_object_t dictionary, const char* key);
void xpc_dictionary_set_uint64(xpc_object_t dictionary, const char* key, uint64_t value);
uint64_t xpc_dictionary_get_uint64(xpc_object_t dictionary, const char* key);
void xpc_dictionary_set_bool(xpc_object_t dictionary, const char* key, bool value);
bool xpc_dictionary_get_bool(xpc_object_t dictionary, const char* key);
void xpc_dictionary_set_fd(xpc_object_t dictionary, const char* key, int fd);
int xpc_dictionary_dup_fd(xpc_object_t dictionary, const char* key);
bool xpc_dictionary_apply(xpc_object_t dictionary, const xpc_dictionary_applier_t& applier);
size_t xpc_dictionary_get_count(xpc_object_t dictionary);
// The connection a received message came in on; not retained; NULL for local dictionaries.
xpc_connection_t xpc_dictionary_get_remote_connection(xpc_object_t dictionary);

// Connections.
xpc_connection_t xpc_connection_create_mach_service(const char* name, dispatch_queue_t queue,
                                                    uint64_t flags);
void xpc_connection_set_event_handler(xpc_connection_t connection, xpc_handler_t handler);
void xpc_connection_resume(xpc_connection_t connection);
void xpc_connection_send_message(xpc_connection_t connection, xpc_object_t message);
void xpc_connection_send_message_with_reply(xpc_connection_t connection, xpc_object_t message,
                                            dispatch_queue_t replyq, xpc_handler_t handler);
void xpc_connection_cancel(xpc_connection_t connection);
const char* xpc_connection_get_name(xpc_connection_t connection);
uid_t xpc_connection_get_euid(xpc_connection_t connection);
gid_t xpc_connection_get_egid(xpc_connection_t connection);
pid_t xpc_connection_get_pid(xpc_connection_t connection);

// Why the connection became invalid (service not found, listener could not bind, ...), or NULL
// while it is valid. free() the result.
char* xpc_connection_copy_invalidation_reason(xpc_connection_t connection);

// A listener over a socket that is already bound and listening (socket activation). The
// connection owns listen_fd from now on; the socket file is left to whoever created it.
xpc_connection_t xpc_connection_create_listener_from_fd(int listen_fd, const char* name,
                                                        dispatch_queue_t queue);
