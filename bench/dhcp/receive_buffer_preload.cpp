// Preloaded into the load generator of the throughput benchmark (LD_PRELOAD): every datagram
// socket it opens gets a receive queue of ZANDREL_RECEIVE_BUFFER bytes (default 8 MiB). The load
// generator reads its answers from one thread; with the default queue of about 200 datagrams a
// short stall of that thread drops answers that the server under test did send, and the figures
// then measure the generator rather than the server. The system-wide default cannot be raised
// inside a network namespace, and the generator has no option for it.

#include <cstdlib>
#include <dlfcn.h>
#include <sys/socket.h>

namespace {

using SocketFunction = int (*)(int, int, int);

int receive_buffer_bytes() {
    const char* text = std::getenv("ZANDREL_RECEIVE_BUFFER");
    const long bytes = text ? std::strtol(text, nullptr, 10) : 0;
    return bytes > 0 && bytes <= (1L << 30) ? static_cast<int>(bytes) : 8 << 20;
}

} // namespace

extern "C" int socket(int domain, int type, int protocol) {
    static const auto next = reinterpret_cast<SocketFunction>(dlsym(RTLD_NEXT, "socket"));
    if (!next)
        return -1;
    const int fd = next(domain, type, protocol);
    if (fd >= 0 && (type & 0xf) == SOCK_DGRAM) {
        const int bytes = receive_buffer_bytes();
        // FORCE passes the system's maximum; it needs CAP_NET_ADMIN, which the benchmark has.
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    return fd;
}
