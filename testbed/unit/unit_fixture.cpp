/*
 * Runs programs as child processes and captures their exit status and output, either directly or
 * through a launcher that is handed a temporary directory tree as the unit's root. Blocking runs
 * go through run_and_collect(), which feeds input from a memory file and drains two pipes until
 * both close. Background runs write to files below that root instead, so a test can read the
 * output while the process lives. Both paths share spawn() and decode_status(). The tree and
 * everything in it, captured output included, goes away with its SimulatedUnit, so read a
 * UnitProcess's output before that.
 */
#include "unit_fixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace fs = std::filesystem;

namespace zarn_test {

namespace {

// The map keeps one entry per name, so a value in extra replaces the inherited one instead of
// standing beside it.
std::vector<std::string> merged_env(const Env &extra)
{
    std::map<std::string, std::string> all;
    for (char **e = environ; e && *e; ++e) {
        const char *eq = std::strchr(*e, '=');
        // Splits at the first equals sign: A=b=c gives name A and value b=c. An entry without one
        // is dropped.
        if (eq)
            all[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
    for (const auto &kv : extra)
        all[kv.first] = kv.second;
    std::vector<std::string> out;
    for (const auto &kv : all)
        out.push_back(kv.first + "=" + kv.second);
    return out;
}

// The pointers lead into v's own strings, so v must stay alive and unchanged until execve() has
// used them. The null pointer ends the array, as execve() requires.
std::vector<char *> c_array(std::vector<std::string> &v)
{
    std::vector<char *> out;
    for (auto &s : v)
        out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

// All input is stored before the child starts, so the parent never has to feed stdin while it
// drains output, and large input cannot deadlock the two. The caller owns the descriptor.
int memfd_with(const std::string &data)
{
    int fd = memfd_create("zarn-stdin", 0);
    if (fd < 0)
        throw std::runtime_error("memfd_create failed");
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            throw std::runtime_error("stdin write failed");
        done += static_cast<std::size_t>(n);
    }
    // The child shares this file offset; without the rewind it would start at the end and read no
    // input.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// A signal death maps to 128 plus the signal number, as in a shell: SIGKILL (9) gives 137.
int decode_status(int wstatus)
{
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return -1;
}

// fork + exec with the given standard streams; returns the child's pid.
pid_t spawn(std::vector<std::string> argv, const Env &env, int in_fd, int out_fd, int err_fd)
{
    // Strings and arrays are built before the fork, which leaves the child only descriptors to
    // arrange before the exec.
    std::vector<std::string> envs = merged_env(env);
    std::vector<char *> cargv = c_array(argv);
    std::vector<char *> cenv = c_array(envs);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The copies made by dup2() do not inherit close-on-exec, so the streams survive the exec
        // although the pipes were opened with O_CLOEXEC.
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // The memory file has no close-on-exec flag, so its original descriptor is closed here,
        // along with others inherited from the test program.
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        execve(cargv[0], cargv.data(), cenv.data());
        // Standard error is already the captured stream, so the reason for a failed exec reaches
        // the test. _exit() then skips the exit handlers and stdio buffers copied from the parent.
        std::fprintf(stderr, "exec %s: %s\n", cargv[0], std::strerror(errno));
        _exit(127);
    }
    return pid;
}

RunResult run_and_collect(std::vector<std::string> argv, const Env &env,
                          const std::string &stdin_data, int timeout_ms)
{
    int in_fd = memfd_with(stdin_data);
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = spawn(std::move(argv), env, in_fd, out_pipe[1], err_pipe[1]);
    // The parent must drop its write ends, or the pipes would never report end of file and the
    // loop below would not finish.
    close(in_fd);
    close(out_pipe[1]);
    close(err_pipe[1]);

    RunResult r;
    std::string *sinks[2] = {&r.out, &r.err};
    struct pollfd pfd[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool killed = false;
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        // The kill is sent once, and reading goes on afterwards so that output already in the
        // pipes is kept. The child is not reaped before the loop ends, so pid still names it.
        if (left <= 0 && !killed) {
            kill(pid, SIGKILL);
            killed = true;
            left = 1000;
        }
        int n = poll(pfd, 2, static_cast<int>(left > 0 ? left : 1000));
        if (n < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe with no data left may report only POLLHUP; the read then returns 0 and
            // retires the stream. Its descriptor becomes -1, which poll() ignores.
            if (pfd[i].fd < 0 || !(pfd[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t got = ::read(pfd[i].fd, buf, sizeof(buf));
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else {
                close(pfd[i].fd);
                pfd[i].fd = -1;
                --open_fds;
            }
        }
    }
    // Descriptors are still open here only if poll() failed.
    for (auto &p : pfd)
        if (p.fd >= 0)
            close(p.fd);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    r.status = decode_status(wstatus);
    return r;
}

// A file that cannot be opened gives an empty string, not an exception.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

// ---- UnitProcess ----------------------------------------------------------

UnitProcess::~UnitProcess()
{
    // Once reaped, the pid may belong to another process, so it must not be signalled or waited
    // for again.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int ws;
        waitpid(pid_, &ws, 0);
    }
}

void UnitProcess::signal(int sig)
{
    if (pid_ > 0 && !reaped_)
        kill(pid_, sig);
}

// Also reaps: the call that first sees the exit stores the status, because waitpid() hands it out
// only once.
bool UnitProcess::running()
{
    if (reaped_)
        return false;
    int ws = 0;
    pid_t r = waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = decode_status(ws);
        return false;
    }
    return true;
}

// Polls every 5 ms and kills at the deadline. A child that exits just before the kill still yields
// its own status. Output is read after the exit, so it includes the child's last writes.
RunResult UnitProcess::wait(int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            int ws = 0;
            waitpid(pid_, &ws, 0);
            reaped_ = true;
            status_ = decode_status(ws);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    RunResult r;
    r.status = status_;
    r.out = out_so_far();
    r.err = err_so_far();
    return r;
}

std::string UnitProcess::out_so_far() const { return slurp(out_path_); }
std::string UnitProcess::err_so_far() const { return slurp(err_path_); }

// ---- SimulatedUnit --------------------------------------------------------

SimulatedUnit::SimulatedUnit()
{
    std::string tmpl = (fs::temp_directory_path() / "zarn-unit-XXXXXX").string();
    if (!mkdtemp(&tmpl[0]))
        throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    // The .out directory holds the output files of start().
    for (const char *d : {"sys", "dev", "etc", ".out"})
        fs::create_directories(path(d));
}

SimulatedUnit::~SimulatedUnit()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

// The probe runs once per process and later calls return the stored answer. The reason stays empty
// when namespaces work.
bool SimulatedUnit::supported(std::string *why)
{
    static int state = -1;  // -1 unknown, 0 no, 1 yes
    static std::string reason;
    if (state < 0) {
        if (geteuid() != 0) {
            state = 0;
            reason = "needs root for mount namespaces";
        } else {
            // An empty fixture: nothing is replaced, only the namespace is tried.
            std::string tmpl = (fs::temp_directory_path() / "zarn-unit-probe-XXXXXX").string();
            if (!mkdtemp(&tmpl[0]))
                throw std::runtime_error("mkdtemp failed");
            RunResult r = run_program({ZARN_UNIT_LAUNCHER, tmpl, "/bin/true"});
            std::error_code ec;
            fs::remove_all(tmpl, ec);
            // Any nonzero status counts as a refusal, including 127 when the launcher itself
            // cannot be executed.
            state = r.status == 0 ? 1 : 0;
            if (!state)
                reason = "mount namespace refused: " + r.err;
        }
    }
    if (why)
        *why = reason;
    return state == 1;
}

void SimulatedUnit::write_file(const std::string &rel, const std::string &content, unsigned mode)
{
    fs::path p(path(rel));
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing before the check makes a failed flush show up as an error too.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
    // Sets the exact mode, which creation under the umask would not, and also applies it to a file
    // that already existed.
    chmod(p.c_str(), mode);
}

std::string SimulatedUnit::read_file(const std::string &rel) const
{
    return slurp(path(rel));
}

bool SimulatedUnit::exists(const std::string &rel) const
{
    return fs::exists(path(rel));
}

void SimulatedUnit::make_dir(const std::string &rel)
{
    fs::create_directories(path(rel));
}

void SimulatedUnit::remove(const std::string &rel)
{
    fs::remove_all(path(rel));
}

// The register block is a zero-filled plain file that reg() and set_reg() access by byte offset.
// The name is written as given, with no newline added.
void SimulatedUnit::add_uio(int index, const std::string &name_file, std::size_t size)
{
    write_file("sys/class/uio/uio" + std::to_string(index) + "/name", name_file);
    write_file("dev/uio" + std::to_string(index), std::string(size, '\0'), 0666);
}

uint32_t SimulatedUnit::reg(int index, uint32_t offset) const
{
    std::ifstream in(path("dev/uio" + std::to_string(index)), std::ios::binary);
    in.seekg(offset);
    uint32_t v = 0;
    in.read(reinterpret_cast<char *>(&v), sizeof(v));
    // A short read fails: in a 4096-byte block offset 4092 is the last that works, and 4093
    // throws.
    if (!in)
        throw std::runtime_error("register outside the block");
    return v;
}

void SimulatedUnit::set_reg(int index, uint32_t offset, uint32_t value)
{
    // Opening for both input and output keeps the existing contents, so the other registers hold
    // their values.
    std::fstream io(path("dev/uio" + std::to_string(index)),
                    std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(offset);
    io.write(reinterpret_cast<const char *>(&value), sizeof(value));
    if (!io)
        throw std::runtime_error("register outside the block");
}

// The launcher takes the root first and then the command: /bin/true becomes launcher, root,
// /bin/true.
std::vector<std::string> SimulatedUnit::on_unit(const std::vector<std::string> &argv) const
{
    std::vector<std::string> full{ZARN_UNIT_LAUNCHER, root_};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

RunResult SimulatedUnit::run(const std::vector<std::string> &argv, const Env &env,
                             const std::string &stdin_data, int timeout_ms)
{
    return run_and_collect(on_unit(argv), env, stdin_data, timeout_ms);
}

std::unique_ptr<UnitProcess> SimulatedUnit::start(const std::vector<std::string> &argv, const Env &env)
{
    std::unique_ptr<UnitProcess> p(new UnitProcess);
    // Each start takes a new number, so processes of the same unit do not overwrite each other's
    // output.
    int n = next_output_++;
    p->out_path_ = path(".out/" + std::to_string(n) + ".out");
    p->err_path_ = path(".out/" + std::to_string(n) + ".err");
    int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Files, unlike pipes, never fill up and block a child whose output nobody is reading yet.
    int out_fd = open(p->out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err_fd = open(p->err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    p->pid_ = spawn(on_unit(argv), env, in_fd, out_fd, err_fd);
    close(in_fd);
    close(out_fd);
    close(err_fd);
    return p;
}

// Takes the same path as SimulatedUnit::run() but without adding the launcher; supported() relies
// on this to call the launcher itself.
RunResult run_program(const std::vector<std::string> &argv, const Env &env,
                      const std::string &stdin_data, int timeout_ms)
{
    return run_and_collect(argv, env, stdin_data, timeout_ms);
}

} // namespace zarn_test
