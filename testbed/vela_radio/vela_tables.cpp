/*
 * Holds the fixed tables of gain stages, settings and registers, and the lookups that search them.
 * Each lookup scans its table in order, compares whole names with case, and returns a pointer into
 * the table, or null for an unknown name, which callers must test. Counts come from the array
 * sizes, so adding a row needs no other change here.
 */
#include "vela_tables.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vela {

// The last column decides which stages pathGain() adds up for a route. TIA and PGA carry both bits
// and count on either one, while LB_LNA counts only on the loopback route.
const GainStage kRxStages[] = {
    {"LNA1", 0.0, 18.0, 14.0, kFrontEndPath},
    {"ATTN1", -31.5, 0.0, 0.0, kFrontEndPath},
    {"LNA2", 0.0, 18.0, 14.0, kFrontEndPath},
    {"ATTN2", -31.5, 0.0, -6.0, kFrontEndPath},
    {"LNA", 0.0, 30.0, 20.0, kFrontEndPath},
    {"LB_LNA", 0.0, 40.0, 0.0, kLoopbackPath},
    {"TIA", 0.0, 12.0, 9.0, kFrontEndPath | kLoopbackPath},
    {"PGA", -12.0, 19.0, 6.0, kFrontEndPath | kLoopbackPath},
};
const std::size_t kRxStageCount = sizeof kRxStages / sizeof kRxStages[0];

// No second PA on this front end: "PA2" is one of the names the self-test
// writes on every path and the radio has to shrug off.
const GainStage kTxStages[] = {
    {"ATTN", -31.5, 0.0, -10.0, kFrontEndPath},
    {"PA1", 0.0, 20.0, 20.0, kFrontEndPath},
    {"PAD", 0.0, 52.0, 40.0, kFrontEndPath | kLoopbackPath},
    {"LB_PAD", -4.3, 0.0, 0.0, kLoopbackPath},
    {"IAMP", -12.0, 12.0, 3.0, kFrontEndPath | kLoopbackPath},
};
const std::size_t kTxStageCount = sizeof kTxStages / sizeof kTxStages[0];

const GainStage *stagesOf(int dir, std::size_t &count)
{
    // Any direction other than kTx gets the receive table, so a bad direction is not caught here.
    count = dir == kTx ? kTxStageCount : kRxStageCount;
    return dir == kTx ? kTxStages : kRxStages;
}

const GainStage *findStage(int dir, const std::string &name)
{
    std::size_t n = 0;
    const GainStage *table = stagesOf(dir, n);
    for (std::size_t i = 0; i < n; ++i)
        if (name == table[i].name)
            return &table[i];
    return nullptr;
}

// A null options field makes settingValueValid() check for an integer within the two bounds. Where
// there is an options list, the bounds are not looked at.
const SettingKey kSettings[] = {
    {"TSP_TSG_CONST", SettingScope::TxChannel, "0", nullptr, 0, 65535,
     "Constant level of the transmit test signal generator (full scale 32768, 0 is off)"},
    {"TX_ENB_OVERRIDE", SettingScope::TxChannel, "false", "true|false", 0, 0,
     "Force the front-end transmitter on"},
    {"RBB_SET_PATH", SettingScope::RxChannel, "LBF", "LBF|HBF|BYP", 0, 0,
     "Receive baseband filter path"},
    {"FE_ENABLE_CAL_PATH", SettingScope::Device, "false", "true|false", 0, 0,
     "Front-end calibration (leakage) path"},
};
const std::size_t kSettingCount = sizeof kSettings / sizeof kSettings[0];

const SettingKey *findSetting(const std::string &key)
{
    for (std::size_t i = 0; i < kSettingCount; ++i)
        if (key == kSettings[i].key)
            return &kSettings[i];
    return nullptr;
}

bool settingValueValid(const SettingKey &s, const std::string &value)
{
    if (s.options) {
        const char *p = s.options;
        for (;;) {
            const char *bar = std::strchr(p, '|');
            const std::size_t len = bar ? static_cast<std::size_t>(bar - p) : std::strlen(p);
            // The length test stops partial matches. For "true|false", the value "false" fails
            // against "true" on length, then matches after the bar; "tru" and an empty value match
            // neither.
            if (value.size() == len && value.compare(0, len, p, len) == 0)
                return true;
            if (!bar)
                return false;
            p = bar + 1;
        }
    }
    // A plain decimal integer: no sign, no spaces, no hex, within range.
    if (value.empty() || value.size() > 9)
        return false;
    for (char c : value)
        if (c < '0' || c > '9')
            return false;
    // Nine digits at most fit a 32-bit long, so strtol cannot overflow. Leading zeros pass within
    // that length: "007" reads as 7. For TSP_TSG_CONST, 65535 is accepted and 65536 refused.
    const long v = std::strtol(value.c_str(), nullptr, 10);
    return v >= s.min && v <= s.max;
}

const RegisterKey kRegisters[] = {
    {"RX_SNOOPER", 0, RegisterKind::Snapshot, "receive snapshot of channel 0"},
    {"RX_SNOOPER", 1, RegisterKind::Snapshot, "receive snapshot of channel 1"},
    {"RFEMOD", 0, RegisterKind::Identity, "identity"},
    {"RFEMOD", 4, RegisterKind::Status, "status"},
};
const std::size_t kRegisterCount = sizeof kRegisters / sizeof kRegisters[0];

const RegisterKey *findRegister(const std::string &iface, unsigned addr)
{
    // Interface and address must match together, as both names appear twice: RFEMOD at 4 is found,
    // RFEMOD at 1 gives null.
    for (std::size_t i = 0; i < kRegisterCount; ++i)
        if (iface == kRegisters[i].iface && addr == kRegisters[i].addr)
            return &kRegisters[i];
    return nullptr;
}

}  // namespace vela
