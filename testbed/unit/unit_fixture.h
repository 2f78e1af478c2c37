// A simulated unit for black-box tests: a fixture directory whose sys/, dev/
// and etc/ trees stand in for the unit's /sys, /dev and /etc while a real
// program runs inside a private mount namespace (see zarn_unit_run.c).
//
//   zarn_test::SimulatedUnit unit;               // fresh, empty fixture
//   unit.add_uio(0, "uio_vela020\n");            // sys/class/uio/uio0/name + dev/uio0
//   unit.set_reg(0, 0x140, 0x1);                 // preset a register
//   auto r = unit.run({ZARN_SIM_BIN, "-o"});     // r.status, r.out, r.err
//   EXPECT_EQ(unit.reg(0, 0x144), ...);          // inspect what the program wrote
//
// Tests that need it start with ZARN_REQUIRE_UNIT(); it skips the test with
// the reason when mount namespaces cannot be used (not root, no CAP_SYS_ADMIN).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zarn_test {

struct RunResult {
    int status = -1;  // exit status 0..255, or 128 + signal number
    std::string out;  // standard output
    std::string err;  // standard error
};

using Env = std::map<std::string, std::string>;

// A program started in the background on the unit (servers, blink loops).
class UnitProcess {
public:
    ~UnitProcess();
    int pid() const { return pid_; }
    void signal(int sig);
    bool running();
    // Waits for the end (killing it with SIGKILL after timeout_ms).
    RunResult wait(int timeout_ms = 20000);
    // What it has written so far.
    std::string out_so_far() const;
    std::string err_so_far() const;

private:
    friend class SimulatedUnit;
    int pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::string out_path_, err_path_;
};

class SimulatedUnit {
public:
    SimulatedUnit();
    ~SimulatedUnit();
    SimulatedUnit(const SimulatedUnit &) = delete;
    SimulatedUnit &operator=(const SimulatedUnit &) = delete;

    // True when programs can be run on a simulated unit here; otherwise why.
    static bool supported(std::string *why = nullptr);

    // The fixture directory (sys/, dev/, etc/ below it).
    const std::string &root() const { return root_; }
    std::string path(const std::string &rel) const { return root_ + "/" + rel; }

    // Files in the fixture, by path relative to it ("etc/vela/cpe.conf").
    // Parent directories are created as needed.
    void write_file(const std::string &rel, const std::string &content, unsigned mode = 0644);
    std::string read_file(const std::string &rel) const;
    bool exists(const std::string &rel) const;
    void make_dir(const std::string &rel);
    void remove(const std::string &rel);

    // A UIO device: sys/class/uio/uio<index>/name holding name_file verbatim
    // (give the kernel's final "\n" yourself) and dev/uio<index>, a
    // zero-filled register block of `size` bytes.
    void add_uio(int index, const std::string &name_file, std::size_t size = 1024);
    uint32_t reg(int index, uint32_t offset) const;
    void set_reg(int index, uint32_t offset, uint32_t value);

    // Runs argv[0] (a path) with argv on the unit and waits for it. The
    // environment is this process's plus env; stdin_data is its standard input.
    RunResult run(const std::vector<std::string> &argv, const Env &env = {},
                  const std::string &stdin_data = "", int timeout_ms = 20000);

    // Starts it in the background; output goes to files read by the handle.
    std::unique_ptr<UnitProcess> start(const std::vector<std::string> &argv, const Env &env = {});

private:
    // argv run through the launcher on this fixture.
    std::vector<std::string> on_unit(const std::vector<std::string> &argv) const;

    std::string root_;
    int next_output_ = 0;
};

// Runs a program directly (no namespace), for tests that need no fixture.
RunResult run_program(const std::vector<std::string> &argv, const Env &env = {},
                      const std::string &stdin_data = "", int timeout_ms = 20000);

} // namespace zarn_test

#define ZARN_REQUIRE_UNIT()                                                   \
    do {                                                                      \
        std::string zarn_unit_why_;                                           \
        if (!::zarn_test::SimulatedUnit::supported(&zarn_unit_why_))          \
            GTEST_SKIP() << "simulated unit unavailable: " << zarn_unit_why_; \
    } while (0)
