// Feeds arbitrary bytes to the frame decoder as they would come off a socket: a header, then a
// body, with as many descriptors attached as the header claims (up to a few). Whatever the
// bytes, the decoder must not crash, and every descriptor must be closed or handed to a value.
#include "wire.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {
constexpr uint32_t kMaxAttached = 8;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace xpcimpl;
    if (size < wire::kHeaderSize) return 0;
    wire::Header header;
    if (!wire::decode_header(data, header)) return 0;
    const uint8_t* body = data + wire::kHeaderSize;
    const size_t body_size = size - wire::kHeaderSize;
    if (body_size != header.body_length) return 0;  // the reader only decodes whole frames

    std::vector<platform::UniqueFd> fds;
    std::vector<int> numbers;
    for (uint32_t i = 0; i < header.fd_count && i < kMaxAttached; ++i) {
        fds.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        numbers.push_back(fds.back().get());
    }
    Dictionary* message = wire::decode_body(body, body_size, fds);
    if (message != nullptr) {
        // A decoded message re-encodes.
        std::vector<uint8_t> again;
        std::vector<platform::UniqueFd> again_fds;
        if (!wire::encode_body(*message, again, again_fds)) std::abort();
        xpc_release(message);
    }
    for (int n : numbers) {
        if (::fcntl(n, F_GETFD) != -1) std::abort();  // a descriptor leaked
    }
    return 0;
}
