// The metrics endpoint's web configuration: TLS and basic authentication in
// the YAML format that Prometheus exporters read (--web.config.file), so an
// operator can hand the unit the file the other exporters use.
//
//   tls_server_config:
//     cert_file: server.crt          # paths relative to the file's directory
//     key_file: server.key
//     client_auth_type: RequireAndVerifyClientCert
//     client_ca_file: clients.pem
//     min_version: TLS12
//   basic_auth_users:
//     alice: $2y$10$...              # bcrypt
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zarn_web {

enum class client_auth {
    none,             // NoClientCert (or not given)
    request,          // RequestClientCert: asked for, not checked
    require_any,      // RequireAnyClientCert: must be sent, not checked
    verify_if_given,  // VerifyClientCertIfGiven
    require_verify,   // RequireAndVerifyClientCert
};

struct config {
    bool tls = false;
    std::string cert_pem, key_pem, ca_pem;  // file contents
    client_auth auth = client_auth::none;
    int min_version = 0x0303;  // TLS 1.2 unless the file says otherwise
    int max_version = 0;       // 0: no upper bound
    std::map<std::string, std::string> users;  // name -> bcrypt hash
};

// What identifies the files read for a configuration as they were read: a
// change of any of them (replaced, rewritten, gone) calls for a new reading.
// File times come from statx, which has 64-bit times on every build.
struct file_stamp {
    std::string path;
    bool present = false;
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_s = 0, ctime_s = 0;
    uint32_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const file_stamp &o) const;
};
file_stamp stamp_of(const std::string &path);

// Reads the file at path and every file it names. On success fills out and
// stamps (the configuration file first) and returns true; otherwise sets why
// to a message that names the file and the problem (never a key or hash).
bool load(const std::string &path, config *out, std::vector<file_stamp> *stamps, std::string *why);

// GnuTLS priority string for the version bounds.
std::string tls_priorities(const config &c);

// True when password matches the bcrypt hash (crypt(3), $2a$, $2b$, $2y$).
bool bcrypt_matches(const std::string &password, const std::string &hash);

} // namespace zarn_web
