// Kernel stand-in: the module record (init and exit functions, modinfo).
#include "internal.h"

#include <map>
#include <vector>

using namespace ksub;
using namespace ksub::detail;

namespace {

// Module record; filled by the driver's constructors, which may run before
// this file's static objects are built: constructed on first use.
struct ModRecord {
    std::mutex mu;
    std::vector<int (*)(void)> init;
    std::vector<void (*)(void)> exit;
    std::multimap<std::string, std::string> info;
};
ModRecord &mod()
{
    static ModRecord *m = new ModRecord;
    return *m;
}
#define g_mod_mu (mod().mu)
#define g_mod_init (mod().init)
#define g_mod_exit (mod().exit)
#define g_mod_info (mod().info)

}  // namespace

namespace ksub {

int module_load()
{
    std::vector<int (*)(void)> fns;
    {
        std::lock_guard<std::mutex> g(g_mod_mu);
        fns = g_mod_init;
    }
    for (auto fn : fns) {
        int r = fn();
        if (r)
            return r;
    }
    return 0;
}

void module_unload()
{
    std::vector<void (*)(void)> fns;
    {
        std::lock_guard<std::mutex> g(g_mod_mu);
        fns = g_mod_exit;
    }
    for (auto fn : fns)
        fn();
}

std::vector<std::string> module_info(const std::string &key)
{
    std::lock_guard<std::mutex> g(g_mod_mu);
    std::vector<std::string> r;
    auto range = g_mod_info.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        r.push_back(it->second);
    return r;
}

}  // namespace ksub

extern "C" {

struct module ksub_this_module;

void ksub_module_info(const char *key, const char *value)
{
    std::lock_guard<std::mutex> g(g_mod_mu);
    g_mod_info.emplace(key, value);
}

void ksub_module_register_init(int (*fn)(void))
{
    std::lock_guard<std::mutex> g(g_mod_mu);
    g_mod_init.push_back(fn);
}

void ksub_module_register_exit(void (*fn)(void))
{
    std::lock_guard<std::mutex> g(g_mod_mu);
    g_mod_exit.push_back(fn);
}

}  // extern "C"
