// Route table: key and index, storing and looking up, collisions, the bound
// and the replacement rule, a flood of made-up source addresses.
#include "pl_eth_fixture.h"

#include <random>
#include <set>

using namespace pl_eth_test;

namespace {

// Checks the table that remembers, for each station's MAC address, the gateway and tags its frames
// came with. An address is packed into a 48-bit key, the key is hashed to a 32-bit index, and the
// index alone selects the entry. Storing copies the caller's route into the table or overwrites
// the entry already there. The tests call these functions without probing a device and compare
// entry and allocation counts with the fixture's base_ values to find leaks.
zarn_route route(uint16_t tags, uint32_t gw)
{
    zarn_route r{};
    r.tags = tags;
    r.gateway_addr = gw;
    return r;
}

// The index as the formula states it, independently of the driver.
uint32_t index_of(uint64_t key)
{
    // The products are meant to wrap at 32 bits. For the key 0xffffffffffff, hi is 0xffff and hi *
    // G wraps to 0x247e79b9, which XORed with lo gives 0xdb818646 before the last multiplication.
    uint32_t lo = static_cast<uint32_t>(key);
    uint32_t hi = static_cast<uint32_t>(key >> 32);
    return (lo ^ (hi * 0x61C88647u)) * 0x61C88647u;
}

// The multiplier's inverse modulo 2^32 (Newton's iteration).
uint32_t inverse(uint32_t g)
{
    uint32_t x = g;
    for (int i = 0; i < 5; i++)
        x *= 2 - g * x;
    return x;
}

// A key whose index is `index`: with the upper bits 0, lo = index / G.
u64 key_with_index(uint32_t index)
{
    return static_cast<uint32_t>(index * inverse(0x61C88647u));
}

// The n-th key (n < 2^20) of the set the top bits of its index choose.
u64 key_in_set(uint32_t set, uint32_t n)
{
    return key_with_index(set << (32 - ZARN_ROUTE_SET_BITS) | (n + 1));
}

}  // namespace

TEST_F(PlEth, RouteKeysForOneSet)
{
    // The helpers the tests below build on.
    EXPECT_EQ(inverse(0x61C88647u) * 0x61C88647u, 1u);
    for (uint32_t set : {0u, 1u, 77u, uint32_t(ZARN_ROUTE_SETS - 1)})
        for (uint32_t n : {0u, 5u, 999u}) {
            u64 k = key_in_set(set, n);
            EXPECT_NE(k, 0u);
            EXPECT_EQ(zarn_route_index(k), set << (32 - ZARN_ROUTE_SET_BITS) | (n + 1));
        }
}

TEST_F(PlEth, RouteKeyAndIndex)
{
    // Six different bytes make a wrong byte order visible: the first address byte lands in bits 0
    // to 7, the last in bits 40 to 47.
    const uint8_t a[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    u64 key = zarn_route_key(a);
    EXPECT_EQ(key & 0xff, 0x00u);
    EXPECT_EQ((key >> 40) & 0xff, 0x55u);
    EXPECT_EQ(key >> 48, 0u);
    EXPECT_EQ(key, 0x554433221100ull);

    // Worked by hand: 0x33221100 ^ (0x5544 * G) = 0x33221100 ^ 0x3c89f61c ... times G.
    EXPECT_EQ(zarn_route_index(0x554433221100ull), 0xd9049904u);
    // With hi = 0 and lo = 1 the formula reduces to the multiplier itself.
    EXPECT_EQ(zarn_route_index(1), 0x61c88647u);
    EXPECT_EQ(zarn_route_index(0xffffffffffffull), 0x19e4e16au);
    for (uint64_t k : {0x0ull, 0x332211614d0aull, 0x0000ffff00000000ull, 0x123456789abcull})
        EXPECT_EQ(zarn_route_index(k), index_of(k)) << std::hex << k;
}

TEST_F(PlEth, RouteStoreLookupAndOverwriteInPlace)
{
    const u64 key = 0x554433221100ull;
    const u64 unknown = 0x554433221101ull;
    EXPECT_EQ(zarn_lookup_route(&key), nullptr);

    zarn_route r1 = route(0xa53c, 0x123456);
    zarn_stash_route(&key, &r1);
    zarn_route *e = zarn_lookup_route(&key);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e, &r1);  // a copy owned by the table
    EXPECT_EQ(e->tags, 0xa53c);
    EXPECT_EQ(e->gateway_addr, 0x123456u);
    EXPECT_EQ(zarn_lookup_route(&unknown), nullptr);

    zarn_route r2 = route(0x0102, 0xabcdef);
    zarn_stash_route(&key, &r2);
    EXPECT_EQ(zarn_lookup_route(&key), e);  // same entry, new values
    EXPECT_EQ(e->tags, 0x0102);
    EXPECT_EQ(e->gateway_addr, 0xabcdefu);
    // The table is a pool of its own: storing takes no memory.
    EXPECT_EQ(ksub::to_string(ksub::resources()), ksub::to_string(base_));
}

TEST_F(PlEth, RouteKeyZeroIsNeverStored)
{
    const u64 zero = 0;
    zarn_route r = route(1, 2);
    zarn_stash_route(&zero, &r);
    zarn_stash_route(nullptr, &r);
    EXPECT_EQ(zarn_lookup_route(&zero), nullptr);
    EXPECT_EQ(ksub::resources().radix_entries, base_.radix_entries);
    EXPECT_EQ(ksub::resources().kmalloc, base_.kmalloc);
}

TEST_F(PlEth, RouteKeysSharingAnIndexShareOneEntry)
{
    // index depends on lo ^ hi*G only: a second key with hi + 1 and a
    // compensating lo collides.
    const u64 k1 = 0x1234abcd0011ull;
    const uint32_t hi1 = 0x1234, hi2 = 0x1235;
    const uint32_t lo2 = static_cast<uint32_t>(k1) ^ (hi1 * 0x61C88647u) ^ (hi2 * 0x61C88647u);
    const u64 k2 = (u64(hi2) << 32) | lo2;
    ASSERT_NE(k1, k2);
    ASSERT_EQ(zarn_route_index(k1), zarn_route_index(k2));

    zarn_route a = route(0x1111, 0x111111), b = route(0x2222, 0x222222);
    zarn_stash_route(&k1, &a);
    zarn_stash_route(&k2, &b);
    EXPECT_EQ(zarn_lookup_route(&k1), zarn_lookup_route(&k2));
    EXPECT_EQ(zarn_lookup_route(&k1)->gateway_addr, 0x222222u);  // the last one learned wins
    EXPECT_EQ(zarn_lookup_route(&k1)->tags, 0x2222);

    // Another index in the same set has an entry of its own.
    const u64 k3 = key_with_index(zarn_route_index(k1) ^ 1);
    zarn_route c = route(0x3333, 0x333333);
    zarn_stash_route(&k3, &c);
    ASSERT_NE(zarn_lookup_route(&k3), nullptr);
    EXPECT_NE(zarn_lookup_route(&k3), zarn_lookup_route(&k1));
    EXPECT_EQ(zarn_lookup_route(&k1)->gateway_addr, 0x222222u);
    EXPECT_EQ(zarn_lookup_route(&k3)->gateway_addr, 0x333333u);
}

// Storing runs in the receive interrupt: it must not depend on memory being
// available then, and nothing it does can fail.
TEST_F(PlEth, RouteStoresNeedNoMemory)
{
    const u64 key = 0x0a0b0c0d0e0full;
    zarn_route r = route(7, 8);
    ksub::fail(ksub::Fail::Kmalloc, 0, -1);
    ksub::fail(ksub::Fail::RadixInsert, 0, -1);
    zarn_stash_route(&key, &r);
    ASSERT_NE(zarn_lookup_route(&key), nullptr);
    EXPECT_EQ(zarn_lookup_route(&key)->gateway_addr, 8u);
    EXPECT_EQ(ksub::calls(ksub::Fail::Kmalloc), 0u);
    EXPECT_EQ(ksub::calls(ksub::Fail::RadixInsert), 0u);
    ksub::fail_clear();
}

TEST_F(PlEth, RoutesAreReleasedWhenTheModuleGoes)
{
    for (u64 k = 1; k <= 5; k++) {
        zarn_route r = route(static_cast<uint16_t>(k), static_cast<uint32_t>(k));
        zarn_stash_route(&k, &r);
    }
    for (u64 k = 1; k <= 5; k++)
        ASSERT_NE(zarn_lookup_route(&k), nullptr) << k;
    ksub::module_unload();
    EXPECT_EQ(ksub::resources().radix_entries, base_.radix_entries);
    EXPECT_EQ(ksub::resources().kmalloc, base_.kmalloc);
    ASSERT_EQ(ksub::module_load(), 0);  // TearDown unloads again
    // The next load starts with an empty table.
    for (u64 k = 1; k <= 5; k++)
        EXPECT_EQ(zarn_lookup_route(&k), nullptr) << k;
}

// ------------------------------------------------------------ the bound

namespace {

// Steps on the routes of one set: learn (a frame heard from the station),
// send (a frame sent to it: a lookup), or a flood of new addresses in the
// same set, each heard once.  Stations are numbered; flood keys are apart.
struct Step {
    enum Kind { Learn, Send, Flood } kind;
    int n;  // the station, or how many flood addresses
};
struct ReplaceCase {
    const char *name;
    std::vector<Step> steps;
    std::vector<int> kept;  // stations whose routes must be found afterwards
    std::vector<int> gone;  // stations whose routes must be gone
};

void PrintTo(const ReplaceCase &c, std::ostream *os) { *os << c.name; }

constexpr uint32_t kSet = 42;

Step L(int n) { return {Step::Learn, n}; }
Step S(int n) { return {Step::Send, n}; }
Step F(int n) { return {Step::Flood, n}; }

std::vector<Step> learn_twice(int from, int to)
{
    std::vector<Step> v;
    for (int k = from; k < to; k++) {
        v.push_back(L(k));
        v.push_back(L(k));
    }
    return v;
}

template <class T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<int> range(int from, int to)
{
    std::vector<int> v;
    for (int k = from; k < to; k++)
        v.push_back(k);
    return v;
}

constexpr int W = ZARN_ROUTE_WAYS;
constexpr int K = ZARN_ROUTE_KEPT;

}  // namespace

class RouteReplace : public PlEth, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(RouteReplace, InOneSet)
{
    const ReplaceCase &c = GetParam();
    auto station = [](int k) { return key_in_set(kSet, static_cast<uint32_t>(k)); };
    auto value = [](int k) { return route(static_cast<uint16_t>(0x100 + k), 0x500000u + static_cast<uint32_t>(k)); };
    uint32_t flooded = 0;
    for (const Step &s : c.steps) {
        u64 key = station(s.n);
        zarn_route r = value(s.n);
        switch (s.kind) {
        case Step::Learn:
            zarn_stash_route(&key, &r);
            break;
        case Step::Send:
            ASSERT_NE(zarn_lookup_route(&key), nullptr) << "station " << s.n;
            break;
        case Step::Flood:
            for (int i = 0; i < s.n; i++, flooded++) {
                u64 fk = key_in_set(kSet, 100000 + flooded);
                zarn_route fr = route(0xf1f1, 0xf10000u + flooded);
                zarn_stash_route(&fk, &fr);
            }
            break;
        }
    }
    for (int k : c.gone) {
        u64 key = station(k);
        EXPECT_EQ(zarn_lookup_route(&key), nullptr) << "station " << k << " kept";
    }
    for (int k : c.kept) {
        u64 key = station(k);
        zarn_route *e = zarn_lookup_route(&key);
        ASSERT_NE(e, nullptr) << "station " << k << " lost";
        EXPECT_EQ(e->gateway_addr, value(k).gateway_addr) << k;
        EXPECT_EQ(e->tags, value(k).tags) << k;
    }
    EXPECT_EQ(ksub::to_string(ksub::resources()), ksub::to_string(base_));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RouteReplace,
    ::testing::Values(
        // A full set of routes heard once: the next new address takes the
        // entry of the one used longest ago.
        ReplaceCase{"full_set_replaces_the_oldest",
                    [] { std::vector<Step> v; for (int k = 0; k <= W; k++) v.push_back(L(k)); return v; }(),
                    range(1, W + 1), {0}},
        // Heard from again, or sent to: kept through any number of addresses
        // heard once; a route used once only is not.
        ReplaceCase{"used_again_is_kept_through_a_flood",
                    {L(0), L(0), L(1), S(1), L(2), F(5000)}, {0, 1}, {2}},
        ReplaceCase{"sent_to_often_is_kept",
                    {L(0), S(0), F(3), S(0), F(3000), S(0), F(3000)}, {0}, {}},
        // At most K kept per set: keeping one more lets the one used longest
        // ago go back among the others, where the flood takes it.
        ReplaceCase{"kept_are_bounded", learn_twice(0, K + 1) + std::vector<Step>{F(W)}, range(1, K + 1), {0}},
        // ... unless it is used again before the flood: then the next oldest goes.
        ReplaceCase{"the_least_recently_used_kept_goes",
                    learn_twice(0, K + 1) + std::vector<Step>{S(0), F(W)}, {0}, {1}},
        ReplaceCase{"order_is_by_last_use",
                    learn_twice(0, K) + std::vector<Step>{S(0), S(1), L(2)} + learn_twice(K, K + 3) +
                        std::vector<Step>{F(W)},
                    {0, 1, 2, K, K + 1, K + 2}, {3, 4, 5}},
        // A full set of kept routes still takes new addresses.
        ReplaceCase{"new_addresses_find_room_beside_kept_ones",
                    learn_twice(0, K) + std::vector<Step>{F(W), L(K + 7)}, range(0, K) + std::vector<int>{K + 7}, {}}),
    [](const ::testing::TestParamInfo<ReplaceCase> &i) { return std::string(i.param.name); });

// An address from lookup stays good after its entry went to another station:
// the pool is overwritten in place, never freed.
TEST_F(PlEth, RouteEntryTakenOverStaysInThePool)
{
    const u64 a = key_in_set(7, 0);
    zarn_route ra = route(0x0101, 0x010101);
    zarn_stash_route(&a, &ra);
    zarn_route *held = zarn_lookup_route(&a);
    ASSERT_NE(held, nullptr);
    // Push it out: once used, so K + W stations used twice and then a flood.
    for (uint32_t n = 1; n <= 2 * W; n++) {
        u64 k = key_in_set(7, n);
        zarn_route r = route(static_cast<uint16_t>(n), 0x200000u + n);
        zarn_stash_route(&k, &r);
        zarn_stash_route(&k, &r);
    }
    ASSERT_EQ(zarn_lookup_route(&a), nullptr);
    const u64 owner_gw = held->gateway_addr;
    ASSERT_GE(owner_gw, 0x200001u);
    ASSERT_LE(owner_gw, 0x200000u + 2 * W);
    u64 owner = key_in_set(7, static_cast<uint32_t>(owner_gw - 0x200000u));
    EXPECT_EQ(zarn_lookup_route(&owner), held);
    EXPECT_EQ(held->tags, static_cast<uint16_t>(owner_gw - 0x200000u));
    EXPECT_EQ(ksub::to_string(ksub::resources()), ksub::to_string(base_));
}

namespace {

Bytes random_frame(std::mt19937 &rng, const Mac &dst, size_t len)
{
    Mac src;
    for (auto &b : src)
        b = static_cast<uint8_t>(rng());
    src[0] &= 0xfe;
    return eth_frame(dst, src, len, static_cast<uint8_t>(rng()));
}

RxHeader random_header(std::mt19937 &rng)
{
    RxHeader h;
    h.gateway_addr = rng() & 0xffffff;
    h.gateway_tag = static_cast<uint8_t>(rng());
    h.local_tag = static_cast<uint8_t>(rng());
    h.ep = static_cast<uint8_t>(rng());
    return h;
}

}  // namespace

// Frames from made-up source addresses, each a new route: the driver's
// memory stays where it was.
TEST_F(PlEth, RouteFloodOfRandomSourcesKeepsMemoryFlat)
{
    up();
    std::mt19937 rng(2024);
    const ksub::Resources before = ksub::resources();
    const int kFrames = 20000;
    for (int i = 0; i < kFrames; i++) {
        dma_->inject(rx_bytes(random_header(rng), random_frame(rng, mac(), 60 + i % 64)));
        if (i % 256 == 255)
            (void)ksub::rx_take();
    }
    (void)ksub::rx_take();
    EXPECT_EQ(ndev()->stats.rx_packets, static_cast<unsigned long>(kFrames));
    EXPECT_EQ(ksub::to_string(ksub::resources()), ksub::to_string(before));
}

// Stations in use, some heard from and some sent to, between rounds of a
// flood far larger than the table: every one of them keeps its route, and
// frames to it are addressed through its own gateway.
TEST_F(PlEth, RouteStationsInUseKeepTheirRoutesThroughAFlood)
{
    up();
    std::mt19937 rng(77);
    const int kStations = 300, kRounds = 5, kFloodPerRound = 4000;
    auto station = [](int k) { return Mac{0x02, 0x5a, 0x00, 0x10, static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)}; };
    auto header = [](int k) {
        RxHeader h;
        h.gateway_addr = 0x700000 + static_cast<uint32_t>(k);
        h.gateway_tag = static_cast<uint8_t>(k);
        h.local_tag = static_cast<uint8_t>(k * 7);
        return h;
    };
    auto hear = [&](int k) { dma_->inject(rx_bytes(header(k), eth_frame(mac(), station(k), 80))); };
    auto send_to = [&](int k) {
        send(eth_frame(station(k), mac(), 90));
        auto tx = dma_->tx_take();
        ASSERT_EQ(tx.size(), 1u);
        const Bytes &h = tx[0].header;
        const uint32_t gw = h[4] | h[5] << 8 | h[6] << 16;
        EXPECT_EQ(gw, header(k).gateway_addr) << "station " << k;
        EXPECT_EQ(h[3], header(k).local_tag) << "station " << k;
        EXPECT_EQ(h[7], header(k).gateway_tag) << "station " << k;
    };

    // Even stations are heard from, odd ones sent to, in every round.
    for (int k = 0; k < kStations; k++)
        hear(k);
    for (int round = 0; round < kRounds; round++) {
        for (int k = 0; k < kStations; k++) {
            if (k % 2 == 0)
                hear(k);
            else
                send_to(k);
        }
        (void)ksub::rx_take();
        for (int i = 0; i < kFloodPerRound; i++) {
            dma_->inject(rx_bytes(random_header(rng), random_frame(rng, mac(), 64)));
            if (i % 256 == 255)
                (void)ksub::rx_take();
        }
        (void)ksub::rx_take();
    }
    for (int k = 0; k < kStations; k++)
        send_to(k);
    EXPECT_EQ(ndev()->stats.tx_packets, static_cast<unsigned long>(kRounds * kStations / 2 + kStations));
}
