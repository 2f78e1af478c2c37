#include "config_parse.h"

#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>

namespace {

const std::regex &separator()
{
    // Compiled once per process, on first use.
    static const std::regex re("([:]+)", std::regex::ECMAScript);
    return re;
}

nlohmann::json read_document(const std::string &path)
{
    std::ifstream in(path);
    if (!in.is_open())
        throw std::runtime_error("bad conf file");
    nlohmann::json doc;
    in >> doc;
    return doc;
}

// Walks the document by the key's components with the failing member access.
const nlohmann::json &walk(const nlohmann::json &doc, const std::string &key)
{
    const nlohmann::json *cur = &doc;
    for (const std::string &component : config_split_key(key))
        cur = &cur->at(component);
    return *cur;
}

} // namespace

std::vector<std::string> config_split_key(const std::string &key)
{
    // The regex engine recurses once per character of a match, so a long run
    // of colons would exhaust the stack. A run splits exactly like a single
    // colon, so runs are shortened to one before the expression sees them.
    std::string squeezed;
    squeezed.reserve(key.size());
    for (char c : key)
        if (c != ':' || squeezed.empty() || squeezed.back() != ':')
            squeezed += c;

    std::vector<std::string> parts;
    std::sregex_token_iterator it(squeezed.begin(), squeezed.end(), separator(), -1);
    for (std::sregex_token_iterator end; it != end; ++it)
        parts.push_back(it->str());
    return parts;
}

nlohmann::json config_parse(const std::string &key, const std::string &path)
{
    nlohmann::json doc = read_document(path);
    if (key.empty())
        return doc;
    return walk(doc, key);
}

std::string zarn_config_parse(const char *key, const char *path)
{
    nlohmann::json doc = read_document(path);
    return walk(doc, key).get<std::string>();
}

std::string zarn_config_parse(const char *key)
{
    return zarn_config_parse(key, ZARN_CPE_CONF);
}

char *zarn_config_parse(const char *key, char *dst, uint32_t len, const char *path)
{
    std::string text;
    try {
        text = zarn_config_parse(key, path);
    } catch (...) {
        return nullptr;
    }
    // Needs room for at least one terminating NUL; a value cut short would be
    // a wrong setting handed on as if it were right.
    if (dst == nullptr || text.size() >= len)
        return nullptr;
    std::memcpy(dst, text.data(), text.size());
    std::memset(dst + text.size(), 0, len - text.size());
    return dst;
}

char *zarn_config_parse(const char *key, char *dst, uint32_t len)
{
    return zarn_config_parse(key, dst, len, ZARN_CPE_CONF);
}
