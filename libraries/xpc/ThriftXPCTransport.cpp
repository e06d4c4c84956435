#include "ThriftXPCTransport.h"

#include <unistd.h>

namespace tovi {
namespace xpc {

using apache::thrift::transport::TMemoryBuffer;

ThriftXPCTransport::ThriftXPCTransport(const char* service_name)
    : XPCClient(service_name, true),
      write_buffer_(std::make_shared<TMemoryBuffer>()),
      read_buffer_(std::make_shared<TMemoryBuffer>()) {}

ThriftXPCTransport::~ThriftXPCTransport() { ThriftXPCTransport::close(); }

bool ThriftXPCTransport::isOpen() const { return is_connected(); }

void ThriftXPCTransport::open() { connect(); }

void ThriftXPCTransport::close() {
    disconnect();
    // No handler can run any more, so the map needs no lock.
    for (const auto& entry : received_fds_) {
        if (entry.second >= 0) ::close(entry.second);
    }
    received_fds_.clear();
}

uint32_t ThriftXPCTransport::read(uint8_t* buf, uint32_t len) { return read_buffer_->read(buf, len); }

void ThriftXPCTransport::write(const uint8_t* buf, uint32_t len) { write_buffer_->write(buf, len); }

void ThriftXPCTransport::flush() {
    xpc_object_t message = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_dictionary_set_string(message, kClientVersionKey, kClientVersion);
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    write_buffer_->getBuffer(&bytes, &length);
    xpc_dictionary_set_data(message, kThriftDataKey, bytes, length);
    write_buffer_->resetBuffer();
    internal_send_message(message);
}

int32_t ThriftXPCTransport::take_fd(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = received_fds_.find(key);
    if (it == received_fds_.end()) return -1;
    const int32_t fd = it->second;
    received_fds_.erase(it);
    return fd;
}

void ThriftXPCTransport::handle_reply(xpc_object_t reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (xpc_get_type(reply) == XPC_TYPE_ERROR) {
        record_error(reply);
        return;
    }
    if (xpc_get_type(reply) != XPC_TYPE_DICTIONARY) return;

    if (xpc_object_t data = xpc_dictionary_get_value(reply, kThriftDataKey)) {
        // Copied: the reply is not ours beyond this handler. A value of another type has no
        // bytes and leaves the buffer empty.
        const auto* bytes = static_cast<const uint8_t*>(xpc_data_get_bytes_ptr(data));
        const auto length = static_cast<uint32_t>(xpc_data_get_length(data));
        if (length == 0) {
            read_buffer_->resetBuffer();  // copying nothing would hand memcpy a null pointer
        } else {
            read_buffer_->resetBuffer(const_cast<uint8_t*>(bytes), length, TMemoryBuffer::COPY);
        }
    }
    xpc_dictionary_apply(reply, [this, reply](const char* key, xpc_object_t value) {
        if (xpc_get_type(value) != XPC_TYPE_FD) return true;
        const int32_t fd = xpc_dictionary_dup_fd(reply, key);
        auto inserted = received_fds_.emplace(key, fd);
        if (!inserted.second) {
            // A second descriptor under a key still held replaces it; the old one is closed so
            // that nothing leaks.
            if (inserted.first->second >= 0) ::close(inserted.first->second);
            inserted.first->second = fd;
        }
        return true;
    });
}

}  // namespace xpc
}  // namespace tovi
