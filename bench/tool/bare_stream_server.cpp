// The transport's own ceiling for the status endpoint: a ZeroMQ stream socket
// set up exactly as zarn_tool -W sets it up (IPv6 context, linger 1 s, 100 ms
// poll) that answers every non-empty piece of data with fixed bytes and then
// closes the peer, doing no work of its own per request.
//
//   bare_stream_server ENDPOINT REPLY_FILE     (stops on SIGINT)
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <zmq.h>

namespace {
volatile std::sig_atomic_t stop = 0;
void on_sigint(int) { stop = 1; }
} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ENDPOINT REPLY_FILE\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string reply = ss.str();

    void *ctx = zmq_ctx_new();
    zmq_ctx_set(ctx, ZMQ_IPV6, 1);
    void *sock = zmq_socket(ctx, ZMQ_STREAM);
    int linger = 1000;
    zmq_setsockopt(sock, ZMQ_LINGER, &linger, sizeof(linger));
    if (zmq_bind(sock, argv[1]) != 0) {
        std::fprintf(stderr, "bind %s: %s\n", argv[1], zmq_strerror(zmq_errno()));
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigaction(SIGINT, &sa, nullptr);

    zmq_pollitem_t item = {sock, 0, ZMQ_POLLIN, 0};
    unsigned char id[256];
    while (!stop) {
        if (zmq_poll(&item, 1, 100) <= 0)
            continue;
        int id_len = zmq_recv(sock, id, sizeof(id), ZMQ_DONTWAIT);
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        zmq_msg_recv(&msg, sock, ZMQ_DONTWAIT);
        const bool empty = zmq_msg_size(&msg) == 0;
        zmq_msg_close(&msg);
        if (empty || id_len <= 0 || id_len > static_cast<int>(sizeof(id)))
            continue;
        const int flags = ZMQ_DONTWAIT | ZMQ_SNDMORE;
        zmq_send(sock, id, id_len, flags);
        zmq_send(sock, reply.data(), reply.size(), flags);
        zmq_send(sock, id, id_len, flags);
        zmq_send(sock, nullptr, 0, flags);
    }
    zmq_close(sock);
    zmq_ctx_term(ctx);
    return 0;
}
