// Configuration key lookup: read one JSON document from a file and walk down
// it by a colon-separated key path ("a:b" selects member b of top-level a).
// The file is re-read on every call; nothing is cached.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Default file of the zarn_config_parse forms without a path.
#define ZARN_CPE_CONF "/etc/vela/cpe.conf"

// Cuts a key path at every run of colons (the pieces between the matches of
// "([:]+)", as a token iterator with submatch -1 yields them).
std::vector<std::string> config_split_key(const std::string &key);

// The value at key in the JSON file at path (any type; the whole document for
// an empty key). Throws std::runtime_error("bad conf file") when the file
// cannot be opened, and the JSON library's parse/type/out-of-range errors.
nlohmann::json config_parse(const std::string &key, const std::string &path);

// The string value at key; throws like config_parse, and the JSON library's
// type error 302 when the value is not a string.
std::string zarn_config_parse(const char *key, const char *path);
std::string zarn_config_parse(const char *key);

// Buffer forms: on success dst holds the text followed by NUL bytes up to
// exactly len bytes and dst is returned. On any failure -- including a text
// that does not fit in len bytes with its terminator -- a null pointer is
// returned and dst is left untouched.
char *zarn_config_parse(const char *key, char *dst, uint32_t len, const char *path);
char *zarn_config_parse(const char *key, char *dst, uint32_t len);
