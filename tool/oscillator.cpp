// -o: zero the SiT5356's frequency control word and pull range, then switch
// its output on or off.

#include "zarn_tool.h"

#include "console.h"
#include "sit5356_i2c.h"
#include "unit_names.h"

namespace {
using zarn_unit::kOscillatorAddr;
using zarn_unit::kOscillatorBus;
} // namespace

int zarn_tool_osc(long enable)
{
    zarn_notice("%sabling  SiT5346 Oscillator", enable ? "En" : "Dis");
    int fd = sit5356_init(kOscillatorBus, kOscillatorAddr);
    if (fd < 0) {
        zarn_err("Failed to open %s", kOscillatorBus);
        return 1;
    }
    int rv = sit5356_set_freq_ctrl(fd, 0, 0);
    if (rv >= 0)
        rv = sit5356_set_oe(fd, enable ? 1 : 0);
    if (rv < 0) {
        zarn_err("Failed sit5356_set_oe()");
        sit5356_close(fd);
        return 1;
    }
    zarn_info("Succesfully configured the oscillator");
    sit5356_close(fd);
    return 0;
}
