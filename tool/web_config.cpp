// Reading the exporters' web configuration file with libyaml, and bcrypt
// password checks through the C library's crypt (libxcrypt).

#include "web_config.h"

#include <cerrno>
#include <crypt.h>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yaml.h>

namespace zarn_web {

namespace {

// A configuration, a certificate or a key is a few KB; anything far larger
// is not one and is not read into memory.
constexpr std::size_t kMaxFileSize = 1 << 20;

// Reads the whole file in 8 KB pieces, replacing what out held. Each failure path sets why and
// closes a descriptor that was opened; after a failure out may hold the part read so far, so
// callers use it only when the result is true.
bool read_file(const std::string &path, std::string *out, std::string *why)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    out->clear();
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        // A signal that arrives before any data is no failure; the read is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        // Tested before the append, so out never grows past the limit: a file of exactly 1048576
        // bytes passes, one byte more is refused.
        if (out->size() + static_cast<std::size_t>(n) > kMaxFileSize) {
            *why = path + ": larger than 1 MB";
            ::close(fd);
            return false;
        }
        out->append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

// Owns the parser and the node tree built from one text. Node pointers it hands out last only as
// long as the object, and root() and node() may be used only after loaded() has returned true,
// since doc_ is not filled in otherwise.
class document {
public:
    explicit document(const std::string &text) : text_(text)
    {
        yaml_parser_initialize(&parser_);
        // libyaml keeps a pointer to the input instead of copying it, so it is given the member
        // text_, which lives as long as the parser, and not the caller's string.
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char *>(text_.data()), text_.size());
        loaded_ = yaml_parser_load(&parser_, &doc_) != 0;
    }
    ~document()
    {
        // After a failed load libyaml has already released the partial tree, so only the parser is
        // left to delete.
        if (loaded_)
            yaml_document_delete(&doc_);
        yaml_parser_delete(&parser_);
    }
    // A copy would release the same parser and tree twice, and its parser would still point into
    // the other object's text.
    document(const document &) = delete;
    document &operator=(const document &) = delete;

    bool loaded() const { return loaded_; }
    // The parser's own words and the position; never the text around it.
    std::string error() const
    {
        std::string e = parser_.problem != nullptr ? parser_.problem : "not YAML";
        return e + " at line " + std::to_string(parser_.problem_mark.line + 1) + ", column " +
               std::to_string(parser_.problem_mark.column + 1);
    }
    // Null when the text holds no document, as with an empty file; each_pair takes that as a
    // mapping without entries, so an empty file loads as the default configuration.
    yaml_node_t *root() { return yaml_document_get_root_node(&doc_); }
    yaml_node_t *node(int index) { return yaml_document_get_node(&doc_, index); }

private:
    std::string text_;
    yaml_parser_t parser_;
    yaml_document_t doc_;
    bool loaded_ = false;
};

// Only plain scalars can be null: an unquoted ~ is null, while a quoted "~" or "" is text. A
// missing node counts as null too.
bool is_null(const yaml_node_t *n)
{
    if (n == nullptr)
        return true;
    if (n->type != YAML_SCALAR_NODE || n->data.scalar.style != YAML_PLAIN_SCALAR_STYLE)
        return false;
    std::string v(reinterpret_cast<const char *>(n->data.scalar.value), n->data.scalar.length);
    return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

bool scalar(const yaml_node_t *n, std::string *out)
{
    if (n == nullptr || n->type != YAML_SCALAR_NODE)
        return false;
    out->assign(reinterpret_cast<const char *>(n->data.scalar.value), n->data.scalar.length);
    return true;
}

// Calls f(key, value node) for every pair of a mapping; false when n is
// neither a mapping nor empty, or a key is no text, or f says no.
template <typename F>
bool each_pair(document &d, yaml_node_t *n, const std::string &where, std::string *why, F f)
{
    if (is_null(n))
        return true;
    if (n->type != YAML_MAPPING_NODE) {
        *why = where + " is not a mapping";
        return false;
    }
    // Pairs hold node indexes, not pointers, hence the lookups through d.node(). They come in file
    // order and repeated keys are not filtered out, so f sees each occurrence.
    for (yaml_node_pair_t *p = n->data.mapping.pairs.start; p < n->data.mapping.pairs.top; ++p) {
        std::string key;
        if (!scalar(d.node(p->key), &key)) {
            *why = where + " has a key that is not text";
            return false;
        }
        // f has already set why when it refuses, so the walk stops here without touching the
        // message.
        if (!f(key, d.node(p->value)))
            return false;
    }
    return true;
}

// dir is either empty or ends in a slash, so joining is plain concatenation: "/etc/unit/" and
// "server.crt" give "/etc/unit/server.crt". An empty path stays empty and so still means "not
// given".
std::string relative_to(const std::string &dir, const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return path;
    return dir + path;
}

// Checks the outer form only: 60 characters are the 7 of a prefix like "$2y$10$", 22 of salt and
// 31 of digest. The length is tested first, so the indexed characters exist. Cost and alphabet are
// left to crypt_rn.
bool is_bcrypt(const std::string &h)
{
    return h.size() == 60 && h[0] == '$' && h[1] == '2' && (h[2] == 'a' || h[2] == 'b' || h[2] == 'y') &&
           h[3] == '$';
}

// Gives the protocol's own version numbers, which rise with newer versions, so bounds can be
// compared as integers. An empty string also yields -1; callers test for it first.
int version_code(const std::string &v)
{
    if (v == "TLS10")
        return 0x0301;
    if (v == "TLS11")
        return 0x0302;
    if (v == "TLS12")
        return 0x0303;
    if (v == "TLS13")
        return 0x0304;
    return -1;
}

} // namespace

// Two stamps of a file that is missing both times are equal, so a file that stays away does not
// count as a change. The ctime shows a rewrite even where the mtime was set back afterwards.
bool file_stamp::operator==(const file_stamp &o) const
{
    return path == o.path && present == o.present && dev == o.dev && ino == o.ino && size == o.size &&
           mtime_s == o.mtime_s && mtime_ns == o.mtime_ns && ctime_s == o.ctime_s && ctime_ns == o.ctime_ns;
}

file_stamp stamp_of(const std::string &path)
{
    file_stamp s;
    s.path = path;
    struct statx st;
    // Flags of 0 follow symbolic links, so the stamp describes the target, and pointing a link at
    // another file shows up as another inode. Any failure leaves present false and the numbers
    // zero.
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &st) != 0)
        return s;
    s.present = true;
    // Major number in the upper 32 bits, minor in the lower: 8 and 1 become 0x0000000800000001.
    s.dev = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
    s.ino = st.stx_ino;
    s.size = st.stx_size;
    s.mtime_s = st.stx_mtime.tv_sec;
    s.mtime_ns = st.stx_mtime.tv_nsec;
    s.ctime_s = st.stx_ctime.tv_sec;
    s.ctime_ns = st.stx_ctime.tv_nsec;
    return s;
}

// Works on local copies throughout and assigns out and stamps only at the very end, so a failed
// reload leaves the caller's previous configuration and stamps as they were.
bool load(const std::string &path, config *out, std::vector<file_stamp> *stamps, std::string *why)
{
    std::vector<file_stamp> seen;
    // Stamped before reading: a change while reading shows at the next look.
    seen.push_back(stamp_of(path));
    std::string text;
    if (!read_file(path, &text, why))
        return false;
    document d(text);
    if (!d.loaded()) {
        *why = path + ": " + d.error();
        return false;
    }
    const std::size_t slash = path.rfind('/');
    // Keeps the trailing slash that relative_to relies on. A bare "web.yml" gives an empty dir, so
    // the names in it are then looked up from the working directory.
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);

    config c;
    std::string cert_file, key_file, ca_file, auth_type, min_version, max_version;
    // Returns false so that a refusal can be written as one return statement, both in the
    // callbacks and in the checks below.
    auto fail = [&](const std::string &what) {
        *why = path + ": " + what;
        return false;
    };
    auto text_of = [&](const std::string &key, yaml_node_t *v, std::string *dst) {
        // A key with no value, or with null, counts as not given and also undoes an earlier
        // occurrence of the same key.
        if (is_null(v)) {
            dst->clear();
            return true;
        }
        if (!scalar(v, dst))
            return fail(key + " is not text");
        return true;
    };
    // The walk only gathers the TLS texts; they are judged afterwards, because keys may come in
    // any order and the checks depend on several of them together.
    bool ok = each_pair(d, d.root(), "the file", why, [&](const std::string &key, yaml_node_t *v) {
        if (key == "tls_server_config") {
            return each_pair(d, v, "tls_server_config", why, [&](const std::string &k, yaml_node_t *tv) {
                if (k == "cert_file")
                    return text_of(k, tv, &cert_file);
                if (k == "key_file")
                    return text_of(k, tv, &key_file);
                if (k == "client_ca_file")
                    return text_of(k, tv, &ca_file);
                if (k == "client_auth_type")
                    return text_of(k, tv, &auth_type);
                if (k == "min_version")
                    return text_of(k, tv, &min_version);
                if (k == "max_version")
                    return text_of(k, tv, &max_version);
                // Only a preference among the suites the library offers.
                if (k == "prefer_server_cipher_suites")
                    return true;
                // Settings that narrow who may connect are refused rather
                // than ignored: an endpoint more open than its file says is
                // worse than one that does not start.
                return fail("tls_server_config." + k + " is not supported");
            });
        }
        if (key == "basic_auth_users") {
            return each_pair(d, v, "basic_auth_users", why, [&](const std::string &user, yaml_node_t *hv) {
                std::string hash;
                // An empty value arrives here as empty text and fails the form check. The message
                // names the user but not the value. For a user listed twice the later hash stands.
                if (!scalar(hv, &hash) || !is_bcrypt(hash))
                    return fail("basic_auth_users: the password of '" + user + "' is not a bcrypt hash");
                c.users[user] = hash;
                return true;
            });
        }
        // HTTP/2 and extra response headers: this endpoint speaks HTTP/1.1
        // with fixed headers; the block is accepted so a shared file works.
        if (key == "http_server_config")
            return true;
        return fail(key + " is not a known setting");
    });
    if (!ok)
        return false;

    if (auth_type.empty() || auth_type == "NoClientCert")
        c.auth = client_auth::none;
    else if (auth_type == "RequestClientCert")
        c.auth = client_auth::request;
    else if (auth_type == "RequireAnyClientCert")
        c.auth = client_auth::require_any;
    else if (auth_type == "VerifyClientCertIfGiven")
        c.auth = client_auth::verify_if_given;
    else if (auth_type == "RequireAndVerifyClientCert")
        c.auth = client_auth::require_verify;
    else
        return fail("client_auth_type '" + auth_type + "' is not one of NoClientCert, RequestClientCert, "
                    "RequireAnyClientCert, VerifyClientCertIfGiven, RequireAndVerifyClientCert");

    // Any one of these settings turns TLS on, so a half-filled block ends in an error below
    // instead of a plain HTTP endpoint: key_file alone fails for want of a cert_file. An empty
    // block leaves TLS off.
    c.tls = !(cert_file.empty() && key_file.empty() && ca_file.empty() && auth_type.empty());
    if (c.tls) {
        if (cert_file.empty())
            return fail("tls_server_config has no cert_file");
        if (key_file.empty())
            return fail("tls_server_config has no key_file");
        if ((c.auth == client_auth::verify_if_given || c.auth == client_auth::require_verify) && ca_file.empty())
            return fail("client_auth_type " + auth_type + " needs a client_ca_file");
        if (!ca_file.empty() && c.auth == client_auth::none)
            return fail("client_ca_file is given but client_auth_type does not ask for client certificates");
        // The default minimum is overwritten only when a value was given. A -1 stored here goes no
        // further, as c is dropped on failure.
        if (!min_version.empty() && (c.min_version = version_code(min_version)) < 0)
            return fail("min_version '" + min_version + "' is not one of TLS10, TLS11, TLS12, TLS13");
        if (!max_version.empty() && (c.max_version = version_code(max_version)) < 0)
            return fail("max_version '" + max_version + "' is not one of TLS10, TLS11, TLS12, TLS13");
        // The minimum may be the default: max_version TLS11 alone is refused, since 0x0302 is
        // below 0x0303, until min_version is lowered too. A maximum of 0 means no bound and is
        // left out.
        if (c.max_version != 0 && c.max_version < c.min_version)
            return fail("max_version is below min_version");
        const struct {
            const std::string *file;
            std::string *pem;
        } files[] = {{&cert_file, &c.cert_pem}, {&key_file, &c.key_pem}, {&ca_file, &c.ca_pem}};
        for (const auto &f : files) {
            // Only the CA file can be empty here, as the other two were required above.
            if (f.file->empty())
                continue;
            const std::string p = relative_to(dir, *f.file);
            // Stamped before it is read, for the same reason as the configuration file.
            seen.push_back(stamp_of(p));
            if (!read_file(p, f.pem, why))
                return false;
        }
    } else if (!min_version.empty() || !max_version.empty()) {
        return fail("min_version and max_version need a cert_file and key_file");
    }
    *out = std::move(c);
    *stamps = std::move(seen);
    return true;
}

// Removes every protocol version from the NORMAL set and adds back those within the bounds. With
// the defaults (0x0303, 0) the result is "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2".
std::string tls_priorities(const config &c)
{
    std::string p = "NORMAL:-VERS-ALL";
    const struct {
        int code;
        const char *name;
    } versions[] = {{0x0304, "+VERS-TLS1.3"}, {0x0303, "+VERS-TLS1.2"}, {0x0302, "+VERS-TLS1.1"}, {0x0301, "+VERS-TLS1.0"}};
    for (const auto &v : versions)
        if (v.code >= c.min_version && (c.max_version == 0 || v.code <= c.max_version))
            p += std::string(":") + v.name;
    return p;
}

bool bcrypt_matches(const std::string &password, const std::string &hash)
{
    // crypt_rn takes a C string, so a password with a NUL inside would be cut there and could
    // match the hash of its first part.
    if (!is_bcrypt(hash) || password.find('\0') != std::string::npos)
        return false;
    struct crypt_data data;
    std::memset(&data, 0, sizeof(data));
    // The stored hash doubles as the setting: crypt_rn takes the variant, cost and salt from its
    // start and returns a complete hash to compare. The result lies inside data, so data may be
    // cleared only after the comparison.
    const char *got = crypt_rn(password.c_str(), hash.c_str(), &data, sizeof(data));
    // Equal lengths keep the loop below within both strings.
    if (got == nullptr || std::strlen(got) != hash.size())
        return false;
    // Every byte is compared, whatever the first difference.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < hash.size(); ++i)
        diff |= static_cast<unsigned char>(got[i] ^ hash[i]);
    std::memset(&data, 0, sizeof(data));
    return diff == 0;
}

} // namespace zarn_web
