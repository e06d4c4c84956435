// A Thrift transport whose wire is an XPC connection: one flush is one request dictionary and
// one reply dictionary. The protocol writes a call into write_buffer_; flush sends it and waits
// for the reply, whose Thrift bytes become read_buffer_, from which the protocol reads.
//
// Descriptors do not travel inside Thrift: every descriptor value in a reply is duplicated and
// kept under its dictionary key until the owner takes it with take_fd. Whatever nobody took is
// closed by close().
//
// Failures are not raised here: a refused send, an error reply or a reply without Thrift data
// leaves nothing new to read, and the protocol's next read throws END_OF_FILE.
#pragma once

#include "XPCClient.h"

#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TVirtualTransport.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace tovi {
namespace xpc {

inline constexpr char kClientVersionKey[] = "client_version";
inline constexpr char kThriftDataKey[] = "thrift_data";
inline constexpr char kSocketFdKey[] = "socket_fd";

// The version every request announces: the agent interface's current version, 1.
inline constexpr char kClientVersion[] = "1";

class ThriftXPCTransport
    : public apache::thrift::transport::TVirtualTransport<ThriftXPCTransport>,
      public XPCClient {
public:
    explicit ThriftXPCTransport(const char* service_name);
    ~ThriftXPCTransport() override;

    bool isOpen() const override;
    void open() override;
    void close() override;
    void flush() override;

    uint32_t read(uint8_t* buf, uint32_t len);
    void write(const uint8_t* buf, uint32_t len);

    // The descriptor received under key, now owned by the caller; -1 when there is none.
    int32_t take_fd(const std::string& key);

    void handle_reply(xpc_object_t reply) override;

private:
    std::shared_ptr<apache::thrift::transport::TMemoryBuffer> write_buffer_;
    std::shared_ptr<apache::thrift::transport::TMemoryBuffer> read_buffer_;
    std::unordered_map<std::string, int32_t> received_fds_;
};

}  // namespace xpc
}  // namespace tovi
