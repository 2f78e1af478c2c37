// The unit's fixed names: the fabric register blocks as UIO names them, and
// the bus nodes and addresses of the parts on them. Every program that
// reaches one of these takes its name from here.
#pragma once

namespace zarn_unit {

// The fabric's main register block: packet counters and identify bit
// (zarn_tool), GPS power register (zarn_gps), SIM command register (zarn_sim).
constexpr char kMainBlock[] = "uio_vela020";
// The RF module's register block (zarn_tool -R).
constexpr char kRfModBlock[] = "uio_rf_mod";

// The SiT5356 oscillator: I2C bus node and 7-bit slave address.
constexpr char kOscillatorBus[] = "/dev/i2c-0";
constexpr int kOscillatorAddr = 0x61;

// The SE873 GPS receiver's SPI node.
constexpr char kGpsSpiNode[] = "/dev/spidev0.0";

} // namespace zarn_unit
