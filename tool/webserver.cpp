// Status web endpoint: a ZeroMQ stream socket that answers every piece of
// data a peer sends with the current status document and then closes the
// peer's connection. HTTP is not parsed; the reply is always the same shape.

#include "zarn_tool.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <list>
#include <string>
#include <sys/resource.h>
#include <unordered_map>
#include <unordered_set>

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

// A client that sends nothing is closed after kIdleTimeout: a real one sends
// its request with the connect, one round trip, so 5 s leaves a slow link
// plenty while a flood of silent connections drains on its own. At most
// kMaxIdlePeers silent connections are kept; one more closes the oldest, so
// a new client always finds room (32 is far beyond the few pollers a unit
// has). The messaging library takes every connection the moment it comes,
// before the loop sees it, at some 50 KB each: the process's descriptors are
// capped at kMaxDescriptors so that a burst of thousands cannot make it take
// more than that many at once; the rest wait in the listen queue
// (kBacklog deep) until the loop has closed silent ones. The status source
// keeps the files it reads open, so a request needs no new descriptor.
constexpr auto kIdleTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxIdlePeers = 32;
constexpr rlim_t kMaxDescriptors = 80;
constexpr int kBacklog = 1024;
// Messages taken per wake-up before the stop flag and the silent peers are
// looked at again.
constexpr int kBatch = 256;

// Sends one frame; a peer that cannot take it right now loses that frame.
void send_frame(zmq::socket_ref sock, const void *data, std::size_t len)
{
    constexpr auto flags = zmq::send_flags::dontwait | zmq::send_flags::sndmore;
    // An EAGAIN comes back as an empty result, not as an exception.
    (void)sock.send(zmq::const_buffer(data, len), flags);
}

// Closes a peer's connection: its identity, then an empty frame. A peer
// that is gone already (the library refuses its identity) needs nothing.
void close_peer(zmq::socket_ref sock, const std::string &identity)
{
    if (zmq_send(sock.handle(), identity.data(), identity.size(), ZMQ_DONTWAIT | ZMQ_SNDMORE) < 0)
        return;
    (void)zmq_send(sock.handle(), nullptr, 0, ZMQ_DONTWAIT | ZMQ_SNDMORE);
}

// Peers that connected and have sent nothing yet, oldest first. The stream
// socket tells of a connect and of a disconnect alike with an empty frame:
// one from a listed peer is its disconnect, and so is one from a peer the
// loop answered or closed lately (a client that resets right after its
// request is gone before the loop's close reaches the library, which then
// tells of the disconnect too); any other is a connect. Taken for connects,
// the disconnects of a burst of such clients were listed as newer silent
// peers than a real client that had just connected, and pushed it out as
// the oldest before its request was read. Identities are never reused, so
// the last kRecentlyDone of them are remembered.
class silent_peers {
public:
    // An empty frame from identity; true when it was a connect.
    bool empty_frame(const std::string &identity)
    {
        auto at = by_id_.find(identity);
        if (at != by_id_.end()) {
            order_.erase(at->second);
            by_id_.erase(at);
            return false;
        }
        if (done_ids_.erase(identity) != 0)
            return false;
        order_.push_back({identity, std::chrono::steady_clock::now()});
        by_id_.emplace(identity, std::prev(order_.end()));
        return true;
    }

    // The peer spoke (and is answered and closed): no longer silent.
    void spoke(const std::string &identity)
    {
        auto at = by_id_.find(identity);
        if (at != by_id_.end()) {
            order_.erase(at->second);
            by_id_.erase(at);
        }
        done(identity);
    }

    // Closes the silent peers past the timeout, and the oldest ones beyond
    // the bound.
    void close_due(zmq::socket_ref sock)
    {
        const auto too_old = std::chrono::steady_clock::now() - kIdleTimeout;
        while (!order_.empty() && (order_.size() > kMaxIdlePeers || order_.front().since <= too_old)) {
            const std::string identity = std::move(order_.front().identity);
            by_id_.erase(identity);
            order_.pop_front();
            close_peer(sock, identity);
            done(identity);
        }
    }

private:
    static constexpr std::size_t kRecentlyDone = 1024;

    // A peer answered or closed: its disconnect may still be told.
    void done(const std::string &identity)
    {
        if (!done_ids_.insert(identity).second)
            return;
        done_order_.push_back(identity);
        if (done_order_.size() > kRecentlyDone) {
            done_ids_.erase(done_order_.front());
            done_order_.pop_front();
        }
    }

    struct peer {
        std::string identity;
        std::chrono::steady_clock::time_point since;
    };
    std::list<peer> order_;
    std::unordered_map<std::string, std::list<peer>::iterator> by_id_;
    std::deque<std::string> done_order_;
    std::unordered_set<std::string> done_ids_;
};

} // namespace

extern "C" void signal_handler(int signum)
{
    if (signum == SIGINT)
        json_server_stop = 1;
}

extern "C" int serve_status_json(const char *addr)
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur > kMaxDescriptors) {
        files.rlim_cur = kMaxDescriptors;
        setrlimit(RLIMIT_NOFILE, &files);
    }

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
    // A burst of connects waits in the queue to be taken (and closed if it
    // stays silent) instead of having its SYNs dropped, which would make a
    // new client among them wait a second for its retry.
    int backlog = kBacklog;
    zmq_setsockopt(raw_sock, ZMQ_BACKLOG, &backlog, sizeof(backlog));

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
    silent_peers silent;
    std::string peer_id;
    bool short_of_descriptors = false;

    zmq::pollitem_t items[] = {{sock.handle(), 0, ZMQ_POLLIN, 0}};
    int streak = 0;  // messages taken since the last poll
    while (json_server_stop != 1) {
        try {
            // While messages keep coming they are taken without a poll in
            // between, up to a batch; then, or when none is left, the
            // silent peers past their time or beyond the bound are closed
            // and the poll waits again. Closing only between batches lets
            // a request that came right behind its connect be read first:
            // the socket takes turns among its peers, and a burst of
            // connects from others would otherwise push the new client out
            // as the oldest silent one before its request is seen.
            if (streak == 0 || streak >= kBatch) {
                streak = 0;
                silent.close_due(sock);
                if (zmq::poll(items, 1, kPollTimeout) <= 0 || !(items[0].revents & ZMQ_POLLIN))
                    continue;
            }

            unsigned char identity[kIdentityLen];
            std::size_t identity_len = 0;
            auto got = sock.recv(zmq::mutable_buffer(identity, sizeof(identity)), zmq::recv_flags::dontwait);
            if (!got) {
                streak = 0;  // nothing (left) to take
                continue;
            }
            ++streak;
            identity_len = got->size;
            // Stream identities are a few bytes long; one that did not fit
            // cannot address its peer, and only the stored bytes may be sent.
            bool identity_whole = got && !got->truncated();

            zmq::message_t request;
            (void)sock.recv(request, zmq::recv_flags::dontwait);
            if (identity_whole)
                peer_id.assign(reinterpret_cast<const char *>(identity), identity_len);
            // Connects and disconnects arrive as empty frames.
            if (request.size() == 0) {
                if (identity_whole && identity_len > 0)
                    silent.empty_frame(peer_id);
                continue;
            }
            if (identity_whole)
                silent.spoke(peer_id);
            if (!identity_whole) {
                if (got)
                    zarn_err("Dropped a request from a peer whose identity is %zu bytes long",
                             got->untruncated_size);
                continue;
            }

            zarn_tool_vela_status_t status;
            const int snapped = source.snapshot(&status);
            if (snapped != 0 && source.lacked_descriptors()) {
                // The block is not gone, the process is out of descriptors
                // for a moment (a flood of connections): this request goes
                // unanswered and the server goes on. Said once per spell.
                if (!short_of_descriptors)
                    zarn_warn("Out of file descriptors: requests go unanswered until connections close");
                short_of_descriptors = true;
                close_peer(sock, peer_id);
                continue;
            }
            short_of_descriptors = false;
            if (snapped != 0) {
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
