// SiT5356 digitally controlled oscillator on an i2c-dev bus, through SMBus
// word transfers. Every function has C linkage so that other programs and
// scripts can reach the driver by name in the tool's binary.
#pragma once

#include <cstdint>

// Registers: 0 = frequency control word bits 15..0; 1 = bits 25..16 in
// bits 9..0 and output enable in bit 10; 2 = pull-range code in bits 3..0.
#define SIT5356_REG_FC_LO 0x00
#define SIT5356_REG_FC_HI 0x01
#define SIT5356_REG_PULL 0x02
#define SIT5356_OE_BIT 0x0400u

// Accepted frequency control words: -0x2000000 .. 0x1000000 inclusive.
#define SIT5356_FC_MIN (-33554432)
#define SIT5356_FC_MAX 16777216
#define SIT5356_PULL_MAX 15

extern "C" {

void sit5356_set_dbg(int level);
int sit5356_init(const char *path, int addr);
int sit5356_close(int fd);
int sit5356_reg_rd(int fd, uint8_t reg, uint16_t *value);
int sit5356_reg_wr(int fd, uint8_t reg, uint16_t value);
int sit5356_set_oe(int fd, int oe);
int sit5356_get_oe(int fd, uint8_t *oe);
int sit5356_get_freq_ctrl(int fd, int32_t *fc, int32_t *pull);
int sit5356_set_freq_ctrl(int fd, int32_t fc, int pull);
int sit5356_drv_ctrl(int a, int b, int c);

} // extern "C"
