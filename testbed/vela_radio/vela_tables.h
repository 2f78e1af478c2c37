// Key tables of the simulated radio: gain stages, device settings and register
// interfaces. Everything the model knows about a name is in one row here, so
// listGains, the ranges, the probe's setting info and the level model agree.
#pragma once

#include <cstddef>
#include <string>

namespace vela {

constexpr int kTx = 0;  // SoapySDR's direction codes
constexpr int kRx = 1;
constexpr std::size_t kChannels = 2;

// Which signal paths a gain stage sits on. Front end: the TRX port, used by
// both the calibration leakage path and the external cable. Loopback: the
// transceiver's own LB2 loopback between transmit pad and receive LNA.
enum PathMask : unsigned {
    kFrontEndPath = 1u,
    kLoopbackPath = 2u,
};

struct GainStage {
    const char *name;
    double min;
    double max;
    double atMake;  // value the radio comes up with
    unsigned paths;
};

// In listGains order (RF side first), per direction.
extern const GainStage kRxStages[];
extern const std::size_t kRxStageCount;
extern const GainStage kTxStages[];
extern const std::size_t kTxStageCount;

// The stage table of a direction and, in count, its length.
const GainStage *stagesOf(int dir, std::size_t &count);
const GainStage *findStage(int dir, const std::string &name);

enum class SettingScope { Device, TxChannel, RxChannel };

struct SettingKey {
    const char *key;
    SettingScope scope;
    const char *atMake;
    const char *options;  // '|'-separated list, or nullptr for an integer range
    long min;             // integer range when options is nullptr
    long max;
    const char *description;
};

extern const SettingKey kSettings[];
extern const std::size_t kSettingCount;

const SettingKey *findSetting(const std::string &key);
bool settingValueValid(const SettingKey &s, const std::string &value);

constexpr unsigned kSnooperDepth = 1024;
constexpr unsigned kRfemodId = 0x56454c41u;  // "VELA"

enum class RegisterKind {
    Snapshot,  // block read only: a fresh receive snapshot of channel addr
    Identity,
    Status,
};

struct RegisterKey {
    const char *iface;
    unsigned addr;
    RegisterKind kind;
    const char *description;
};

extern const RegisterKey kRegisters[];
extern const std::size_t kRegisterCount;

const RegisterKey *findRegister(const std::string &iface, unsigned addr);

}  // namespace vela
