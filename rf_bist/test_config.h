// The self-test's JSON side: reading test groups, validating measured groups
// against their limit curves, and writing the results file.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "rf_sweeper.h"

// The group's "NAME", or "(unnamed)" when it has none. A "NAME" that is not a
// string throws the JSON library's type error 302.
std::string getName(const nlohmann::json &group);

// A copy of value[key] when value is an object that has that member, else
// def. Nothing is inserted.
nlohmann::json getOrElse(nlohmann::json value, std::string key, nlohmann::json def);

// Threshold validation of one measured group: bit 0 a lower limit broken,
// bit 1 an upper limit broken. A group without an array "FREQS" throws the
// JSON library's type error 302.
int validateResult(nlohmann::json &group);

// One channel against one limit curve; upper 0 checks a lower limit, 1 an
// upper limit. 1 when at least one point violates it: lies strictly outside
// the limit, or has a level that is not a finite number (NaN or infinite: it
// fails both limits, and the warning names channel and frequency). A curve
// that is no object throws the JSON library's type error 305; a curve
// without "FREQS" or "DB" arrays, with lengths that differ or with an odd
// number of entries, and a power array whose length differs from freqs,
// throw std::runtime_error naming the fault: such a limit cannot be checked.
int checkThresholdCurve(int channel, int upper, nlohmann::json curve, nlohmann::json measured,
                        nlohmann::json freqs);

// Attenuator steps of a measured section: in each of the blocks of groups
// 0-3, 4-7 and 8-11 the last group is the reference and the others must lie
// 18, 12 and 6 dB below it within tolerance, on both channels. Returns 4 when
// a step fails above 700 MHz, else 0 (failures print a warning; a
// difference that is not a finite number fails). The rule itself is
// attn_rule's, shared with the report program. A section with fewer than 12
// groups, or a block with a missing measurement or power arrays of different
// lengths, throws std::runtime_error before anything is compared; a section
// that is no array throws the JSON library's type error 305.
int checkAttnSteps(const nlohmann::json &section, double tolerance);

// The results file: the document pretty-printed (indent 4) and a newline.
// A path that cannot be opened for writing leaves everything as it was.
void write_conf(std::string path, nlohmann::json document);
