// Status web endpoint: a ZeroMQ stream socket that answers every piece of
// data a peer sends with the current status document and then closes the
// peer's connection. HTTP is not parsed; the reply is always the same shape.

#include "zarn_tool.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>

#include <zmq.hpp>

#include "console.h"

namespace {

volatile std::sig_atomic_t json_server_stop = 0;

// Header lines end in a bare line feed and carry no length: the end of the
// body is the server closing the connection.
const char kReplyHeader[] = "HTTP/1.1 200 OK\nContent-Type: application/json; charset=utf-8\n\n";
static_assert(sizeof(kReplyHeader) - 1 == 63, "reply header is 63 bytes");

constexpr std::size_t kIdentityLen = 256;
constexpr auto kPollTimeout = std::chrono::milliseconds(100);
constexpr int kLingerMs = 1000;

// Sends one frame; a peer that cannot take it right now loses that frame.
void send_frame(zmq::socket_ref sock, const void *data, std::size_t len)
{
    constexpr auto flags = zmq::send_flags::dontwait | zmq::send_flags::sndmore;
    // An EAGAIN comes back as an empty result, not as an exception.
    (void)sock.send(zmq::const_buffer(data, len), flags);
}

} // namespace

extern "C" void signal_handler(int signum)
{
    if (signum == SIGINT)
        json_server_stop = 1;
}

extern "C" int serve_status_json(const char *addr)
{
    // Context and socket come from the C interface so that their failure is
    // an error number, read before anything else can disturb it.
    void *ctx = zmq_ctx_new();
    if (ctx == nullptr) {
        zarn_err("Couldn't create messaging context: %s", zmq_strerror(zmq_errno()));
        return 1;
    }
    zmq_ctx_set(ctx, ZMQ_IPV6, 1);

    void *raw_sock = zmq_socket(ctx, ZMQ_STREAM);
    if (raw_sock == nullptr) {
        zarn_err("Couldn't create stream socket: %s", zmq_strerror(zmq_errno()));
        zmq_ctx_term(ctx);
        return 1;
    }
    zmq::socket_ref sock(zmq::from_handle, raw_sock);
    // A peer that never reads must not hold the stop up for ever.
    int linger_ms = kLingerMs;
    zmq_setsockopt(raw_sock, ZMQ_LINGER, &linger_ms, sizeof(linger_ms));

    if (zmq_bind(raw_sock, addr) != 0) {
        std::fprintf(stderr, "Couldn't bind address: '%s'\n", addr);
        zmq_close(raw_sock);
        zmq_ctx_term(ctx);
        return 1;
    }

    struct sigaction sa {};
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a Ctrl+C should cut the poll short
    sigaction(SIGINT, &sa, nullptr);

    // The register window and the driver's files stay open while serving
    // and are read afresh for every request; the buffers are reused.
    status_source source;
    last_gateway_values gateway;
    std::string reply;

    zmq::pollitem_t items[] = {{sock.handle(), 0, ZMQ_POLLIN, 0}};
    while (json_server_stop != 1) {
        try {
            if (zmq::poll(items, 1, kPollTimeout) <= 0 || !(items[0].revents & ZMQ_POLLIN))
                continue;

            unsigned char identity[kIdentityLen];
            std::size_t identity_len = 0;
            auto got = sock.recv(zmq::mutable_buffer(identity, sizeof(identity)), zmq::recv_flags::dontwait);
            if (got)
                identity_len = got->size;
            // Stream identities are a few bytes long; one that did not fit
            // cannot address its peer, and only the stored bytes may be sent.
            bool identity_whole = got && !got->truncated();

            zmq::message_t request;
            (void)sock.recv(request, zmq::recv_flags::dontwait);
            // Connects and disconnects arrive as empty frames.
            if (request.size() == 0)
                continue;
            if (!identity_whole) {
                if (got)
                    zarn_err("Dropped a request from a peer whose identity is %zu bytes long",
                             got->untruncated_size);
                continue;
            }

            zarn_tool_vela_status_t status;
            if (source.snapshot(&status) != 0) {
                std::fprintf(stderr, "Couldn't map regs?\n");
                zmq_close(raw_sock);
                zmq_ctx_term(ctx);
                return 1;
            }
            // The driver's files are read after the registers, as the
            // document is built.
            source.gateway_values(gateway);
            reply.assign(kReplyHeader, sizeof(kReplyHeader) - 1);
            zarn_tool_append_status_text(reply, status, gateway);

            // Identity + reply, then identity + empty frame to close the peer.
            send_frame(sock, identity, identity_len);
            send_frame(sock, reply.data(), reply.size());
            send_frame(sock, identity, identity_len);
            send_frame(sock, nullptr, 0);
        } catch (const zmq::error_t &e) {
            std::fprintf(stderr, "zmq error: %s\n", zmq_strerror(e.num()));
        }
    }

    zmq_close(raw_sock);
    std::printf("exiting loop for json server \n");
    std::fflush(stdout);
    zmq_ctx_term(ctx);
    return 0;
}
