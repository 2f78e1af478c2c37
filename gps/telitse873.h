// Transport to the Telit SE873 GPS receiver over spidev: bus set-up, a raw
// two-byte exchange, NMEA sentences sent one byte at a time, and idle reads.
// SPI is full duplex: every operation hands back the bytes clocked in while
// it sent. An idle module answers with the filler bytes 0xA7 and 0xB4.
#pragma once

#include <cstdint>

extern "C" {

// Debug verbosity of the transport (exported; the tool leaves it at 1).
extern int telitse873_dbg;

// telitse873_init's result when the node cannot be opened (the error line
// "Failed to open the bus: CODE -1" has been printed). The tool ends with
// status 1 on it, before any option.
#define TELITSE873_OPEN_FAILED (-2)

// Opens and sets up the bus: TELITSE873_OPEN_FAILED when the node cannot be
// opened; -1 when a set-up step failed (the descriptor is still kept as the
// bus handle), otherwise the descriptor.
int telitse873_init(const char *path);

// Sends *a and *b in one transfer; both cells then hold the bytes received
// (zeros when the transfer failed). Always 0.
int telitse873_write(uint8_t *a, uint8_t *b);

// Sends body as "$<body>*<XX>\r\n", one byte per transfer; body's characters
// are then replaced by the first strlen(body) bytes received (stopping at a
// received zero, the rest cleared). Always 0.
int telitse873_write_string(char *body);

// Clocks in two bytes while sending zeros. Always 0.
int telitse873_read_idle(uint8_t *a, uint8_t *b);

// Closes the bus handle.
void telitse873_close();

} // extern "C"
