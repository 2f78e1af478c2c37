// Route table: key and index, storing and looking up, collisions, failures.
#include "pl_eth_fixture.h"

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

}  // namespace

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
    // A pointer from an earlier lookup stays usable across an overwrite and shows the new values.
    EXPECT_EQ(zarn_lookup_route(&key), e);  // same entry, new values
    EXPECT_EQ(e->tags, 0x0102);
    EXPECT_EQ(e->gateway_addr, 0xabcdefu);
    EXPECT_EQ(ksub::resources().radix_entries - base_.radix_entries, 1);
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
    // XORing lo2 with hi2 * G cancels the hi2 term and leaves k1's lo ^ (hi1 * G), so both keys
    // reach the last multiplication with the same value.
    const uint32_t lo2 = static_cast<uint32_t>(k1) ^ (hi1 * 0x61C88647u) ^ (hi2 * 0x61C88647u);
    const u64 k2 = (u64(hi2) << 32) | lo2;
    ASSERT_NE(k1, k2);
    ASSERT_EQ(zarn_route_index(k1), zarn_route_index(k2));

    zarn_route a = route(0x1111, 0x111111), b = route(0x2222, 0x222222);
    zarn_stash_route(&k1, &a);
    zarn_stash_route(&k2, &b);
    // The lookup cannot tell the two keys apart, so k1 now yields the route stored for k2.
    EXPECT_EQ(zarn_lookup_route(&k1), zarn_lookup_route(&k2));
    EXPECT_EQ(zarn_lookup_route(&k1)->gateway_addr, 0x222222u);  // the last one learned wins
    EXPECT_EQ(ksub::resources().radix_entries - base_.radix_entries, 1);
}

TEST_F(PlEth, RouteAllocationFailuresStoreNothing)
{
    const u64 key = 0x0a0b0c0d0e0full;
    zarn_route r = route(7, 8);
    ksub::fail(ksub::Fail::Kmalloc);
    zarn_stash_route(&key, &r);
    EXPECT_EQ(zarn_lookup_route(&key), nullptr);
    // This failure comes after the entry was allocated, so the entry must be freed again. Each
    // armed failure hits once, which is why the third store succeeds.
    ksub::fail(ksub::Fail::RadixInsert);
    zarn_stash_route(&key, &r);
    EXPECT_EQ(zarn_lookup_route(&key), nullptr);
    EXPECT_EQ(ksub::resources().kmalloc, base_.kmalloc);  // the entry went back
    zarn_stash_route(&key, &r);
    EXPECT_NE(zarn_lookup_route(&key), nullptr);
}

TEST_F(PlEth, RoutesAreReleasedWhenTheModuleGoes)
{
    // Starts at 1 because key 0 is refused. The multiplier is odd, so these five small keys get
    // five different indices.
    for (u64 k = 1; k <= 5; k++) {
        zarn_route r = route(static_cast<uint16_t>(k), static_cast<uint32_t>(k));
        zarn_stash_route(&k, &r);
    }
    EXPECT_EQ(ksub::resources().radix_entries - base_.radix_entries, 5);
    ksub::module_unload();
    EXPECT_EQ(ksub::resources().radix_entries, base_.radix_entries);
    EXPECT_EQ(ksub::resources().kmalloc, base_.kmalloc);
    ASSERT_EQ(ksub::module_load(), 0);  // TearDown unloads again
}
