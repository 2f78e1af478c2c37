// Metrics endpoint for fleet monitoring: the values of the status report,
// the temperatures and the oscillator state in the Prometheus text
// exposition format (version 0.0.4), served over HTTP (or HTTPS with basic
// authentication, --web.config.file) by libmicrohttpd in one event loop.
//
// Every scrape reads the registers, sysfs files and the oscillator afresh. A
// value that cannot be read is left out of that scrape (never shown as 0) and
// counted in zarn_scrape_errors_total.

#include "zarn_tool.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <gnutls/crypto.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <linux/i2c-dev.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <microhttpd.h>
#include <zmq.h>

#include "console.h"
#include "sit5356_i2c.h"
#include "uio.h"
#include "unit_names.h"
#include "web_config.h"

namespace {

using zarn_unit::kOscillatorAddr;
using zarn_unit::kOscillatorBus;
const char *const kBoardSensors[2] = {"LMS7002", "TX Amplifiers"};

const char kContentType[] = "text/plain; version=0.0.4";

unsigned long long g_scrape_errors = 0;

// ---- reading the values -------------------------------------------------------

// Label values are quoted; backslash, quote and newline are escaped, and any
// byte that is not printable ASCII is shown as '?' so the text stays UTF-8.
std::string label_value(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else if (c < 0x20 || c > 0x7e)
            out += '?';
        else
            out += static_cast<char>(c);
    }
    return out;
}

std::string number(double v)
{
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), v);
    return std::string(buf, res.ptr);
}

// Board sensor reading in degrees Celsius, read as -t reads it.
bool board_temperature(const char *name, double *celsius)
{
    char dir[200];
    if (find_hwmon_dir(name, dir) != 0)
        return false;
    return read_hwmon_input((std::string(dir) + "/temp1_input").c_str(), celsius) == hwmon_reading::ok;
}

// The oscillator's output-enable bit; the bus is opened quietly (a unit
// without the chip must not fill the log once per scrape).
bool oscillator_enabled(int *enabled)
{
    int fd = ::open(kOscillatorBus, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = false;
    if (::ioctl(fd, I2C_SLAVE, static_cast<long>(kOscillatorAddr)) == 0) {
        uint8_t oe = 0;
        if (sit5356_get_oe(fd, &oe) >= 0) {
            *enabled = oe;
            ok = true;
        }
    }
    ::close(fd);
    return ok;
}

// The register window and the driver's files stay open between scrapes, as
// the status endpoint keeps them, and are read afresh by every scrape.
status_source &driver_files()
{
    static status_source files;
    return files;
}

struct Family {
    const char *name, *type, *help;
};

void header(std::string &out, const Family &f)
{
    out += "# HELP ";
    out += f.name;
    out += ' ';
    out += f.help;
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += f.type;
    out += '\n';
}

const Family kPackets = {"zarn_fifo_packets_total", "counter",
                         "Packets counted by the fabric's FIFOs, by FIFO side and direction."};
const Family kGateway = {"zarn_gateway_info", "gauge",
                         "Last gateway values seen by the PL Ethernet driver, as labels."};
const Family kTemperature = {"zarn_temperature_celsius", "gauge", "Temperature of a sensor in degrees Celsius."};
const Family kOscillator = {"zarn_oscillator_output_enabled", "gauge",
                            "1 when the SiT5356 oscillator's output is enabled, 0 when disabled."};
const Family kErrors = {"zarn_scrape_errors_total", "counter",
                        "Values that could not be read and were left out of a scrape."};

} // namespace

std::string zarn_tool_metrics_text()
{
    unsigned errors = 0;
    std::string out;

    zarn_tool_vela_status_t status;
    last_gateway_values gw;
    zarn_hex::outcome how[3];
    int status_rc;
    status_rc = driver_files().snapshot(&status);
    driver_files().gateway_values(gw, how);
    if (status_rc == 0) {
        header(out, kPackets);
        const struct {
            const char *fifo, *direction;
            uint32_t value;
        } counters[] = {
            {"radio", "rx", status.pkts.radio_rx},
            {"radio", "tx", status.pkts.radio_tx},
            {"cpu", "rx", status.pkts.cpu_rx},
            {"cpu", "tx", status.pkts.cpu_tx},
        };
        for (const auto &c : counters) {
            out += kPackets.name;
            out += "{fifo=\"";
            out += c.fifo;
            out += "\",direction=\"";
            out += c.direction;
            out += "\"} ";
            out += std::to_string(c.value);
            out += '\n';
        }
    } else {
        errors += 4;
    }

    // The info metric needs all four values; each missing one is an error.
    // The driver writes "0x%.8x\n": a number without hexadecimal digits (its
    // file missing or empty, or no digits in it), or with more than 32 bits of
    // them, is no value; so is an empty address.
    bool gw_ok = true;
    for (zarn_hex::outcome o : how) {
        if (o != zarn_hex::outcome::ok) {
            ++errors;
            gw_ok = false;
        }
    }
    if (gw.gateway_addr.empty()) {
        ++errors;
        gw_ok = false;
    }
    if (gw_ok) {
        header(out, kGateway);
        out += kGateway.name;
        out += "{gateway_tag=\"" + std::to_string(gw.gateway_tag) + "\",gateway_ep=\"" +
               std::to_string(gw.gateway_ep) + "\",local_tag=\"" + std::to_string(gw.local_tag) +
               "\",gateway_addr=\"" + label_value(gw.gateway_addr) + "\"} 1\n";
    }

    std::string temps;
    try {
        temps += std::string(kTemperature.name) + "{sensor=\"zynq\"} " + number(readSensor("in_temp0")) + '\n';
    } catch (const std::exception &) {
        ++errors;
    }
    for (const char *sensor : kBoardSensors) {
        double c = 0;
        if (board_temperature(sensor, &c))
            temps += std::string(kTemperature.name) + "{sensor=\"" + label_value(sensor) + "\"} " + number(c) + '\n';
        else
            ++errors;
    }
    if (!temps.empty()) {
        header(out, kTemperature);
        out += temps;
    }

    int oe = 0;
    if (oscillator_enabled(&oe)) {
        header(out, kOscillator);
        out += kOscillator.name;
        out += oe ? " 1\n" : " 0\n";
    } else {
        ++errors;
    }

    const unsigned long long total = g_scrape_errors += errors;
    header(out, kErrors);
    out += kErrors.name;
    out += ' ';
    out += std::to_string(total);
    out += '\n';
    return out;
}


namespace {

// ---- the server ---------------------------------------------------------------

// One event loop serves every connection, so a slow client holds a slot, not
// a worker. Its bounds:
// - a request must be whole within kRequestDeadline of the moment the
//   connection is ready for it (accepted, or the previous reply sent), and a
//   reply must be out within as long; else the connection is shut down. A
//   scrape is a line and a few headers; 5 s is ample on any link. It also
//   ends keep-alive connections that go quiet between scrapes.
// - a connection that makes no progress at all is closed by the library
//   after kIdleTimeoutS (a client that stops reading its reply);
// - kConnectionMemory per connection for the request line and headers: a
//   longer request gets 414 or 431 and is closed;
// - kPerAddress connections per client address (a Prometheus server uses
//   one or two) and kMaxConnections in all; from kEvictAt on, every new
//   connection closes the oldest one that waits for a request, so a new
//   client always finds room.
constexpr auto kRequestDeadline = std::chrono::seconds(5);
constexpr unsigned kIdleTimeoutS = 10;
constexpr std::size_t kConnectionMemory = 16 * 1024;
constexpr unsigned kPerAddress = 8;
constexpr unsigned kMaxConnections = 64;
constexpr std::size_t kEvictAt = 48;
constexpr auto kPollStep = std::chrono::milliseconds(100);
constexpr auto kConfigCheck = std::chrono::seconds(1);

const char kRealm[] = "zarn_tool";

volatile std::sig_atomic_t metrics_stop = 0;

void on_sigint(int signum)
{
    if (signum == SIGINT)
        metrics_stop = 1;
}

using clock_type = std::chrono::steady_clock;

struct connection {
    int fd = -1;
    clock_type::time_point since;     // ready for a request, or answering
    clock_type::time_point deadline;  // the request or reply must be done
    bool waiting = true;              // for a request (not answering one)
    bool served = false;              // has had an answer
    bool shut = false;
};

// A user's last accepted password, as a salted digest, and the hash it was
// checked against: the next scrape with the same password needs no bcrypt
// (tens of milliseconds here, far more on the unit, for every scrape).
struct accepted {
    std::string hash;
    unsigned char digest[32];
};

struct server {
    struct MHD_Daemon *daemon = nullptr;
    std::unordered_map<std::string, accepted> accepted_passwords;
    unsigned char salt[16] = {};
    int listen_fd = -1;
    std::string config_path;  // empty: plain HTTP, no authentication
    zarn_web::config config;
    std::vector<zarn_web::file_stamp> stamps;       // of the configuration in use
    std::vector<zarn_web::file_stamp> last_refused;  // the files as last refused
    gnutls_x509_trust_list_t trust = nullptr;
    std::string priorities;
    std::unordered_map<struct MHD_Connection *, connection> conns;
};

server *g_server = nullptr;  // for the TLS verification callback

void shut(connection &c)
{
    if (!c.shut && c.fd >= 0) {
        // The library sees the end at its next read and closes the
        // connection itself; its descriptor stays its own.
        ::shutdown(c.fd, SHUT_RDWR);
        c.shut = true;
    }
}

// RequireAndVerifyClientCert and VerifyClientCertIfGiven: the client's
// chain against client_ca_file, for TLS client use; non-zero fails the
// handshake.
int verify_client(gnutls_session_t session)
{
    server *srv = g_server;
    unsigned n = 0;
    const gnutls_datum_t *peers = gnutls_certificate_get_peers(session, &n);
    if (peers == nullptr || n == 0)
        return srv->config.auth == zarn_web::client_auth::verify_if_given ? 0 : -1;
    if (srv->trust == nullptr)
        return -1;
    std::vector<gnutls_x509_crt_t> chain;
    bool ok = true;
    for (unsigned i = 0; i < n && ok; ++i) {
        gnutls_x509_crt_t crt;
        if (gnutls_x509_crt_init(&crt) < 0)
            ok = false;
        else if (gnutls_x509_crt_import(crt, &peers[i], GNUTLS_X509_FMT_DER) < 0) {
            gnutls_x509_crt_deinit(crt);
            ok = false;
        } else {
            chain.push_back(crt);
        }
    }
    unsigned status = 1;
    if (ok) {
        gnutls_typed_vdata_st purpose{};
        purpose.type = GNUTLS_DT_KEY_PURPOSE_OID;
        purpose.data = reinterpret_cast<unsigned char *>(const_cast<char *>(GNUTLS_KP_TLS_WWW_CLIENT));
        if (gnutls_x509_trust_list_verify_crt2(srv->trust, chain.data(), static_cast<unsigned>(chain.size()),
                                               &purpose, 1, 0, &status, nullptr) < 0)
            status = 1;
    }
    for (gnutls_x509_crt_t crt : chain)
        gnutls_x509_crt_deinit(crt);
    return status == 0 ? 0 : -1;
}

void on_connection(void *cls, struct MHD_Connection *c, void **, enum MHD_ConnectionNotificationCode code)
{
    server *srv = static_cast<server *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        srv->conns.erase(c);
        return;
    }
    const union MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    connection conn;
    conn.fd = info != nullptr ? info->connect_fd : -1;
    conn.since = clock_type::now();
    conn.deadline = conn.since + kRequestDeadline;
    if (conn.fd >= 0) {
        // Header and body leave together; nothing waits for an ACK.
        int yes = 1;
        setsockopt(conn.fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    }
    if (srv->config.tls && srv->config.auth != zarn_web::client_auth::none) {
        const union MHD_ConnectionInfo *tls = MHD_get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION);
        if (tls != nullptr && tls->tls_session != nullptr) {
            auto session = static_cast<gnutls_session_t>(tls->tls_session);
            const bool required = srv->config.auth == zarn_web::client_auth::require_any ||
                                  srv->config.auth == zarn_web::client_auth::require_verify;
            gnutls_certificate_server_set_request(session, required ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_REQUEST);
            if (srv->config.auth == zarn_web::client_auth::verify_if_given ||
                srv->config.auth == zarn_web::client_auth::require_verify)
                gnutls_session_set_verify_function(session, verify_client);
        }
    }
    // Room for the newcomer: the oldest connection that waits for a
    // request, one that never sent one before a client's kept-alive one.
    if (srv->conns.size() >= kEvictAt) {
        connection *oldest = nullptr;
        auto older = [](const connection &a, const connection *b) {
            if (b == nullptr)
                return true;
            if (a.served != b->served)
                return !a.served;
            return a.since < b->since;
        };
        for (auto &kv : srv->conns)
            if (kv.second.waiting && !kv.second.shut && older(kv.second, oldest))
                oldest = &kv.second;
        if (oldest != nullptr)
            shut(*oldest);
    }
    srv->conns[c] = conn;
}

void on_completed(void *cls, struct MHD_Connection *c, void **, enum MHD_RequestTerminationCode)
{
    server *srv = static_cast<server *>(cls);
    auto at = srv->conns.find(c);
    if (at == srv->conns.end())
        return;
    at->second.waiting = true;
    at->second.served = true;
    at->second.since = clock_type::now();
    at->second.deadline = at->second.since + kRequestDeadline;
}

enum MHD_Result answer(struct MHD_Connection *c, unsigned status, const std::string &body, const char *type,
                       const char *allow = nullptr)
{
    struct MHD_Response *r =
        MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (r == nullptr)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (allow != nullptr)
        MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, allow);
    enum MHD_Result rc = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return rc;
}

// For a user that does not exist the work of a check is done all the same
// (against this hash of no one's password), so that the time of the answer
// does not tell which user names exist.
const char kNoUserHash[] = "$2b$10$/IrA14XUpy5K74Bkez2xm.FFLAetLvkNxxESY.r8J/9rY9FfYsPKi";

bool salted_digest(const server *srv, const char *password, unsigned char out[32])
{
    std::string text(reinterpret_cast<const char *>(srv->salt), sizeof(srv->salt));
    text += password;
    const bool ok = gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), out) == 0;
    std::fill(text.begin(), text.end(), '\0');
    return ok;
}

bool authorised(server *srv, struct MHD_Connection *c)
{
    if (srv->config.users.empty())
        return true;
    char *password = nullptr;
    char *user = MHD_basic_auth_get_username_password(c, &password);
    bool ok = false;
    if (user != nullptr && password != nullptr) {
        auto at = srv->config.users.find(user);
        unsigned char digest[32];
        const bool have_digest = salted_digest(srv, password, digest);
        if (at == srv->config.users.end()) {
            (void)zarn_web::bcrypt_matches(password, kNoUserHash);
        } else {
            auto seen = srv->accepted_passwords.find(user);
            if (have_digest && seen != srv->accepted_passwords.end() && seen->second.hash == at->second &&
                gnutls_memcmp(seen->second.digest, digest, sizeof(digest)) == 0) {
                ok = true;
            } else {
                ok = zarn_web::bcrypt_matches(password, at->second);
                if (ok && have_digest) {
                    accepted &a = srv->accepted_passwords[user];
                    a.hash = at->second;
                    std::memcpy(a.digest, digest, sizeof(digest));
                } else if (seen != srv->accepted_passwords.end()) {
                    srv->accepted_passwords.erase(seen);
                }
            }
        }
    }
    if (password != nullptr) {
        std::memset(password, 0, std::strlen(password));
        MHD_free(password);
    }
    if (user != nullptr)
        MHD_free(user);
    return ok;
}

enum MHD_Result on_request(void *cls, struct MHD_Connection *c, const char *url, const char *method, const char *,
                           const char *, size_t *upload_size, void **req)
{
    server *srv = static_cast<server *>(cls);
    if (*req == nullptr) {
        // The request line and headers are in.
        *req = srv;
        auto at = srv->conns.find(c);
        if (at != srv->conns.end()) {
            at->second.waiting = false;
            at->second.since = clock_type::now();
            at->second.deadline = at->second.since + kRequestDeadline;
        }
        // Refusals go out at once, before any body; the connection closes
        // behind them.
        if (!authorised(srv, c)) {
            const std::string body = "unauthorized\n";
            struct MHD_Response *r =
                MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
            if (r == nullptr)
                return MHD_NO;
            MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
            enum MHD_Result rc = MHD_queue_basic_auth_fail_response(c, kRealm, r);
            MHD_destroy_response(r);
            return rc;
        }
        if (std::strcmp(url, "/metrics") != 0)
            return answer(c, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain");
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
            return answer(c, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n", "text/plain", "GET, HEAD");
        return MHD_YES;
    }
    if (*upload_size != 0) {
        *upload_size = 0;  // a body on a GET is read and dropped
        return MHD_YES;
    }
    // The whole request is in: the answer keeps the connection open for the
    // next one.
    return answer(c, MHD_HTTP_OK, zarn_tool_metrics_text(), kContentType);
}

// The library's own messages name no secrets, but they are not this tool's
// messages either: they are left out.
void quiet(void *, const char *, va_list) {}

// The endpoint as the status endpoint binds it: the messaging library
// resolves it (every form -W accepts: "*", addresses, interface names), the
// address it resolved is read back and bound here as a plain TCP listening
// socket. The library binds the resolved address on a port the system picks,
// never on the endpoint's own: a client connecting while the server starts
// must not meet a listener that closes under it. -1 if that fails.
int listen_as_webserver(const char *addr)
{
    if (std::strncmp(addr, "tcp://", 6) != 0)
        return -1;
    const std::string endpoint(addr);
    const std::size_t port_at = endpoint.rfind(':');
    if (port_at == std::string::npos || port_at < 6)
        return -1;
    std::string wanted_port = endpoint.substr(port_at + 1);
    if (wanted_port != "*") {
        if (wanted_port.empty() || wanted_port.size() > 5 ||
            wanted_port.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(wanted_port) > 65535)
            return -1;
    }
    const std::string probe = endpoint.substr(0, port_at) + ":*";
    void *ctx = zmq_ctx_new();
    if (ctx == nullptr)
        return -1;
    zmq_ctx_set(ctx, ZMQ_IPV6, 1);
    void *sock = zmq_socket(ctx, ZMQ_STREAM);
    char bound[256] = "";
    if (sock != nullptr) {
        int linger = 0;
        zmq_setsockopt(sock, ZMQ_LINGER, &linger, sizeof(linger));
        if (zmq_bind(sock, probe.c_str()) == 0) {
            std::size_t len = sizeof(bound);
            if (zmq_getsockopt(sock, ZMQ_LAST_ENDPOINT, bound, &len) != 0)
                bound[0] = '\0';
        }
        zmq_close(sock);
    }
    zmq_ctx_term(ctx);  // the messaging library's listener is closed now
    std::string literal(bound);
    if (literal.compare(0, 6, "tcp://") != 0)
        return -1;
    literal.erase(0, 6);
    const std::size_t colon = literal.rfind(':');
    if (colon == std::string::npos)
        return -1;
    std::string host = literal.substr(0, colon);
    // "*" asks for a port the system picks: the one the library was given.
    const std::string port = wanted_port == "*" ? literal.substr(colon + 1) : wanted_port;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);

    struct addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr)
        return -1;
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bool ok = fd >= 0;
    if (ok) {
        int yes = 1, no = 0;
        // Address reuse for a quick restart, never port sharing: a second
        // server on the same port fails to bind.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        if (res->ai_family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));  // as the messaging library does
        // A deep queue: a burst of connects waits to be taken (and turned
        // away) instead of having its SYNs dropped, with a new client among
        // them waiting a second for its retry.
        ok = ::bind(fd, res->ai_addr, res->ai_addrlen) == 0 && ::listen(fd, 1024) == 0;
    }
    freeaddrinfo(res);
    if (!ok && fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// What TLS needs beyond reading the files: a key that goes with the
// certificate, CA certificates in client_ca_file, a priority string the
// library takes. Fills the trust list for client certificates.
bool prepare_tls(const zarn_web::config &cfg, gnutls_x509_trust_list_t *trust, std::string *why)
{
    *trust = nullptr;
    if (!cfg.tls)
        return true;
    gnutls_certificate_credentials_t cred;
    if (gnutls_certificate_allocate_credentials(&cred) < 0) {
        *why = "cannot set up TLS";
        return false;
    }
    gnutls_datum_t cert{reinterpret_cast<unsigned char *>(const_cast<char *>(cfg.cert_pem.data())),
                        static_cast<unsigned>(cfg.cert_pem.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char *>(const_cast<char *>(cfg.key_pem.data())),
                       static_cast<unsigned>(cfg.key_pem.size())};
    int rc = gnutls_certificate_set_x509_key_mem(cred, &cert, &key, GNUTLS_X509_FMT_PEM);
    gnutls_certificate_free_credentials(cred);
    if (rc < 0) {
        *why = std::string("cert_file and key_file: ") + gnutls_strerror(rc);
        return false;
    }
    gnutls_priority_t prio;
    if (gnutls_priority_init(&prio, zarn_web::tls_priorities(cfg).c_str(), nullptr) < 0) {
        *why = "the TLS versions asked for are not available";
        return false;
    }
    gnutls_priority_deinit(prio);
    if (cfg.ca_pem.empty())
        return true;
    if (gnutls_x509_trust_list_init(trust, 0) < 0) {
        *why = "cannot set up TLS";
        return false;
    }
    gnutls_datum_t ca{reinterpret_cast<unsigned char *>(const_cast<char *>(cfg.ca_pem.data())),
                      static_cast<unsigned>(cfg.ca_pem.size())};
    if (gnutls_x509_trust_list_add_trust_mem(*trust, &ca, nullptr, GNUTLS_X509_FMT_PEM, 0, 0) <= 0) {
        gnutls_x509_trust_list_deinit(*trust, 1);
        *trust = nullptr;
        *why = "client_ca_file holds no certificate";
        return false;
    }
    return true;
}

bool start_daemon(server *srv)
{
    unsigned flags = MHD_USE_EPOLL | MHD_USE_ERROR_LOG |
                     // The unit's clock may be anything (a flat RTC battery,
                     // a GPS rollover): no Date header rather than a wrong one.
                     MHD_USE_SUPPRESS_DATE_NO_CLOCK;
    srv->priorities = zarn_web::tls_priorities(srv->config);
    std::vector<struct MHD_OptionItem> opts = {
        {MHD_OPTION_LISTEN_SOCKET, srv->listen_fd, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerAddress, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutS, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(kConnectionMemory), nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(on_connection), srv},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(on_completed), srv},
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(quiet), nullptr},
    };
    if (srv->config.tls) {
        flags |= MHD_USE_TLS;
        opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(srv->config.key_pem.c_str())});
        opts.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(srv->config.cert_pem.c_str())});
        opts.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char *>(srv->priorities.c_str())});
    }
    opts.push_back({MHD_OPTION_END, 0, nullptr});
    srv->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, on_request, srv, MHD_OPTION_ARRAY, opts.data(),
                                   MHD_OPTION_END);
    return srv->daemon != nullptr;
}

void stop_daemon(server *srv)
{
    if (srv->daemon == nullptr)
        return;
    // The listening socket stays open and goes on to the next daemon.
    MHD_quiesce_daemon(srv->daemon);
    MHD_stop_daemon(srv->daemon);
    srv->daemon = nullptr;
    srv->conns.clear();
}

void drop_trust(server *srv)
{
    if (srv->trust != nullptr)
        gnutls_x509_trust_list_deinit(srv->trust, 1);
    srv->trust = nullptr;
}

// Reads the configuration again when one of its files changed. A file that
// cannot be read or used keeps the configuration in use, said once per
// change of the files.
void reload_if_changed(server *srv)
{
    if (srv->config_path.empty())
        return;
    bool changed = false;
    for (const zarn_web::file_stamp &s : srv->stamps)
        if (!(zarn_web::stamp_of(s.path) == s))
            changed = true;
    if (!changed)
        return;
    zarn_web::config next;
    std::vector<zarn_web::file_stamp> stamps;
    std::string why;
    gnutls_x509_trust_list_t trust = nullptr;
    if (!zarn_web::load(srv->config_path, &next, &stamps, &why) || !prepare_tls(next, &trust, &why)) {
        std::vector<zarn_web::file_stamp> now;
        for (const zarn_web::file_stamp &s : srv->stamps)
            now.push_back(zarn_web::stamp_of(s.path));
        if (!(now == srv->last_refused))
            zarn_warn("Web configuration not reloaded, the last good one stays in use: %s", why.c_str());
        srv->last_refused = now;
        return;
    }
    srv->last_refused.clear();
    const bool same_tls = next.tls == srv->config.tls && next.cert_pem == srv->config.cert_pem &&
                          next.key_pem == srv->config.key_pem && next.ca_pem == srv->config.ca_pem &&
                          next.auth == srv->config.auth && next.min_version == srv->config.min_version &&
                          next.max_version == srv->config.max_version;
    srv->stamps = std::move(stamps);
    if (same_tls) {
        srv->config.users = std::move(next.users);
        if (trust != nullptr)
            gnutls_x509_trust_list_deinit(trust, 1);
        zarn_info("Web configuration reloaded");
        return;
    }
    // New TLS settings take a new daemon on the same listening socket.
    zarn_web::config old = std::move(srv->config);
    gnutls_x509_trust_list_t old_trust = srv->trust;
    stop_daemon(srv);
    srv->config = std::move(next);
    srv->trust = trust;
    if (start_daemon(srv)) {
        if (old_trust != nullptr)
            gnutls_x509_trust_list_deinit(old_trust, 1);
        zarn_info("Web configuration reloaded");
        return;
    }
    drop_trust(srv);
    srv->config = std::move(old);
    srv->trust = old_trust;
    zarn_warn("Web configuration not reloaded, the last good one stays in use: TLS did not start with it");
    start_daemon(srv);
}

} // namespace

int serve_metrics(const char *addr, const char *web_config_file)
{
    server srv;
    (void)gnutls_rnd(GNUTLS_RND_NONCE, srv.salt, sizeof(srv.salt));
    if (web_config_file != nullptr) {
        srv.config_path = web_config_file;
        std::string why;
        if (!zarn_web::load(srv.config_path, &srv.config, &srv.stamps, &why) ||
            !prepare_tls(srv.config, &srv.trust, &why)) {
            zarn_err("Web configuration unusable: %s", why.c_str());
            return 1;
        }
    }
    g_server = &srv;

    srv.listen_fd = listen_as_webserver(addr);
    if (srv.listen_fd < 0) {
        std::fprintf(stderr, "Couldn't bind address: '%s'\n", addr);
        drop_trust(&srv);
        return 1;
    }
    MHD_set_panic_func(nullptr, nullptr);
    if (!start_daemon(&srv)) {
        zarn_err("Couldn't start the metrics server");
        ::close(srv.listen_fd);
        drop_trust(&srv);
        return 1;
    }

    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a Ctrl+C cuts the wait short
    sigaction(SIGINT, &sa, nullptr);

    auto next_check = clock_type::now() + kConfigCheck;
    while (metrics_stop != 1) {
        const union MHD_DaemonInfo *info = MHD_get_daemon_info(srv.daemon, MHD_DAEMON_INFO_EPOLL_FD);
        int wait_ms = static_cast<int>(kPollStep.count());
        MHD_UNSIGNED_LONG_LONG lib_ms = 0;
        if (MHD_get_timeout(srv.daemon, &lib_ms) == MHD_YES && lib_ms < static_cast<unsigned>(wait_ms))
            wait_ms = static_cast<int>(lib_ms);
        struct pollfd p {info != nullptr ? info->epoll_fd : -1, POLLIN, 0};
        (void)::poll(&p, 1, wait_ms);
        MHD_run(srv.daemon);

        const auto now = clock_type::now();
        for (auto &kv : srv.conns)
            if (now >= kv.second.deadline)
                shut(kv.second);
        if (now >= next_check) {
            reload_if_changed(&srv);
            next_check = now + kConfigCheck;
        }
    }

    stop_daemon(&srv);
    ::close(srv.listen_fd);
    drop_trust(&srv);
    g_server = nullptr;
    std::printf("exiting metrics server\n");
    std::fflush(stdout);
    return 0;
}
