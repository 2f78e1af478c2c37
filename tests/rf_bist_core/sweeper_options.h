// The sweeper options most tests need: a configuration file and a loopback
// mode, everything else at its default.
#pragma once

#include <string>
#include <utility>

#include "rf_sweeper.h"

inline SweeperOptions sweeperOptions(std::string confFile, LoopMode mode = LoopMode::Lms)
{
    SweeperOptions o;
    o.confFile = std::move(confFile);
    o.loopMode = mode;
    return o;
}
