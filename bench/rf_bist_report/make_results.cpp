// Writes results files of a production run for the summary benchmark, in
// the self-test's own text form (the JSON library's pretty printer, indent
// 4): one file per unit, each group measured on both receive channels at
// every frequency, with limits, noise floors and "FAIL" where a point
// breaks a limit. Levels: a nominal response per group, an offset per unit
// and noise per point; one unit in fifty droops below its lower limit above
// 2 GHz.
//
//   rf_bist_report_make_results DIR UNITS GROUPS FREQS [SEED]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s DIR UNITS GROUPS FREQS [SEED]\n", argv[0]);
        return 1;
    }
    const std::string dir = argv[1];
    const int units = std::atoi(argv[2]), groups = std::atoi(argv[3]), points = std::atoi(argv[4]);
    std::mt19937_64 rng(argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1);
    std::normal_distribution<double> unitSpread(0.0, 0.4), pointNoise(0.0, 0.15), floorNoise(-104.0, 0.5);

    std::vector<double> freqs;
    for (int i = 0; i < points; ++i)
        freqs.push_back(450e6 + (3800e6 - 450e6) * i / (points > 1 ? points - 1 : 1));
    for (int u = 0; u < units; ++u) {
        const double offset = unitSpread(rng);
        const bool droops = u % 50 == 49;
        json section = json::array();
        for (int g = 0; g < groups; ++g) {
            const double nominal = -18.0 - 10.0 * g;
            json group = {{"NAME", "group " + std::to_string(g)},
                          {"TX", {{"PAD", 30 - 10 * g}}},
                          {"RX", {{"LB_LNA", 6.0}, {"TIA", 3.0}}},
                          {"THRESH_MIN", {{"FREQS", {400000000, 2000000000, 2000000000, 4000000000}},
                                          {"DB", {nominal - 2.8, nominal - 3.8, nominal - 3.8, nominal - 5.0}}}},
                          {"THRESH_MAX", {{"FREQS", {400000000, 2000000000, 2000000000, 4000000000}},
                                          {"DB", {nominal + 3.2, nominal + 2.2, nominal + 2.2, nominal + 1.0}}}},
                          {"FREQS", freqs}};
            bool fail = false;
            for (int ch = 0; ch < 2; ++ch) {
                std::vector<double> power, noise;
                for (double f : freqs) {
                    const double slope = -2.0 * (f - 400e6) / 3.6e9;
                    double level = nominal + slope + offset + pointNoise(rng);
                    if (droops && f > 2e9)
                        level -= 6.0;
                    const double lower = f <= 2e9 ? nominal - 2.8 - (f - 4e8) / 1.6e9 : nominal - 3.8 - 1.2 * (f - 2e9) / 2e9;
                    fail = fail || level < lower;
                    power.push_back(level);
                    noise.push_back(floorNoise(rng));
                }
                group["power " + std::to_string(ch)] = power;
                group["noise power " + std::to_string(ch)] = noise;
            }
            if (fail)
                group["FAIL"] = true;
            section.push_back(group);
        }
        char name[64];
        std::snprintf(name, sizeof name, "/unit-%05d.json", u);
        std::ofstream out(dir + name);
        out << std::setw(4) << section << std::endl;
        if (!out) {
            std::fprintf(stderr, "cannot write %s%s\n", dir.c_str(), name);
            return 1;
        }
    }
    return 0;
}
