// What a program's start banner and version block look like, built from the
// same build stamps the program was built with (link zarn_console).
#pragma once

#include <string>

#include "console.h"

namespace zarn_test {

inline std::string expected_banner(const std::string &prog)
{
    return "[ZARN] " + prog + " r" + zarn_build_revision() + "\n";
}

inline std::string expected_version_block(const std::string &prog)
{
    const std::string wc = zarn_build_wc_revision();
    return "[ZARN] \n" + prog + " r" + zarn_build_revision() + "\n" +
           "[ZARN] Working Copy Rev: " + wc + " \n" +
           "[ZARN] Last Changed Rev: " + wc + " \n" +
           "[ZARN] Last Changed    : " + zarn_build_last_changed() + " \n";
}

} // namespace zarn_test
