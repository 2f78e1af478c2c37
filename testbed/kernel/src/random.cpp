// Kernel stand-in: random bytes (seeded, reproducible).
#include "internal.h"

using namespace ksub;
using namespace ksub::detail;

namespace {

std::mutex g_rand_mu;
uint64_t g_rand_state = 0x9e3779b97f4a7c15ull;

}  // namespace

namespace ksub {

void random_seed(uint64_t seed)
{
    std::lock_guard<std::mutex> g(g_rand_mu);
    // Xorshift maps a zero state to zero for ever, which would make each byte 0, so seed 0 falls
    // back to the constant.
    g_rand_state = seed ? seed : 0x9e3779b97f4a7c15ull;
    detail::dma_seed(seed);
}

}  // namespace ksub

extern "C" {

void get_random_bytes(void *buf, size_t len)
{
    std::lock_guard<std::mutex> g(g_rand_mu);
    auto *b = static_cast<unsigned char *>(buf);
    for (size_t i = 0; i < len; i++) {
        // Each byte costs one step of the state and takes the top eight bits of the product, so n
        // bytes advance it n times.
        g_rand_state ^= g_rand_state >> 12;
        g_rand_state ^= g_rand_state << 25;
        g_rand_state ^= g_rand_state >> 27;
        b[i] = static_cast<unsigned char>((g_rand_state * 0x2545f4914f6cdd1dull) >> 56);
    }
}

u32 get_random_u32(void)
{
    u32 v;
    get_random_bytes(&v, sizeof v);
    return v;
}

}  // extern "C"
