/*
 * Looks up optional members of a test group, falling back to a default when one is absent.
 */
#include "test_config.h"

std::string getName(const nlohmann::json &group)
{
    if (group.is_object()) {
        auto it = group.find("NAME");
        if (it != group.end())
            return it->get<std::string>();
    }
    return "(unnamed)";
}

nlohmann::json getOrElse(nlohmann::json value, std::string key, nlohmann::json def)
{
    if (value.is_object()) {
        auto it = value.find(key);
        // A member that is present but null comes back as null, not as def.
        if (it != value.end())
            return *it;
    }
    return def;
}
