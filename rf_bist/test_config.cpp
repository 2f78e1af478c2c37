#include "test_config.h"

#include "config_parse.h"

void RfSweeper::initConf()
{
    nlohmann::json root = config_parse("", confFile);

    // "FREQS" is read even when a per-mode list replaces it below, so a file
    // without it is refused in every mode. The document in hand answers it:
    // the same lookup as config_parse's, without reading the file again.
    sweepFreqs = root.at(quick ? "FREQS_QUICK" : "FREQS");

    const char *sectionKey = "LB_LMS";
    const char *freqsKey = "LB_LMS_FREQS";
    if (loopMode == 1) {
        sectionKey = "LB_INT";
        freqsKey = "LB_INT_FREQS";
    } else if (loopMode != 0) {
        sectionKey = "LB_EXT";
        freqsKey = "LB_EXT_FREQS";
    }

    if (!quick && root.is_object()) {
        auto it = root.find(freqsKey);
        if (it != root.end())
            sweepFreqs = *it;
    }

    // A missing section is a null section (nothing to measure), not an error.
    testSection = root[sectionKey];
}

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
        if (it != value.end())
            return *it;
    }
    return def;
}
