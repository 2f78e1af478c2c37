// NAPI contexts as both series run them: disabled until enabled, one poll
// at a time, polled again while a poll uses its whole weight, a schedule
// during a poll seen by napi_complete_done, the poll in softirq context at
// the end of the interrupt that scheduled it, napi_disable waiting for a
// running poll.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <ksub/ksub.h>

#include "log_lines.h"

namespace {

// A context whose poll is a test's function.
struct Ctx {
    napi_struct napi{};
    std::function<int(Ctx &, int)> body;
    int polls = 0;
    bool in_softirq = false;
};

std::vector<Ctx *> g_ctx;

int poll_fn(napi_struct *n, int budget)
{
    Ctx *c = nullptr;
    for (Ctx *x : g_ctx)
        if (&x->napi == n)
            c = x;
    if (!c) {
        ADD_FAILURE() << "poll of an unknown context";
        return 0;
    }
    c->polls++;
    c->in_softirq = in_softirq();
    return c->body(*c, budget);
}

void add(Ctx &c)
{
    g_ctx.push_back(&c);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 1, 0)
    netif_napi_add(nullptr, &c.napi, poll_fn);
#else
    netif_napi_add(nullptr, &c.napi, poll_fn, NAPI_POLL_WEIGHT);
#endif
}

class Napi : public ::testing::Test {
protected:
    void SetUp() override { ksub::reset(); }
    void TearDown() override
    {
        g_ctx.clear();
        EXPECT_EQ(join(ksub::faults()), "");
    }
};

}  // namespace

TEST_F(Napi, PollsUntilAPollTakesLessThanItsWeight)
{
    Ctx c;
    int left = 150;  // work waiting: 64, 64, then 22
    c.body = [&](Ctx &x, int budget) {
        int n = left < budget ? left : budget;
        left -= n;
        if (n < budget) {
            EXPECT_TRUE(napi_complete_done(&x.napi, n));
        }
        return n;
    };
    add(c);
    EXPECT_FALSE(napi_schedule(&c.napi));  // disabled until enabled
    EXPECT_EQ(c.polls, 0);
    napi_enable(&c.napi);
    {
        ksub::IrqOff off;  // as in an interrupt: polled at its end
        EXPECT_TRUE(napi_schedule(&c.napi));
        EXPECT_EQ(c.polls, 0);
    }
    EXPECT_EQ(c.polls, 3);
    EXPECT_EQ(left, 0);
    EXPECT_TRUE(c.in_softirq);
    // Completed: the next schedule polls again.
    left = 1;
    EXPECT_TRUE(napi_schedule(&c.napi));
    EXPECT_EQ(c.polls, 4);
    napi_disable(&c.napi);
    EXPECT_FALSE(napi_schedule(&c.napi));
    EXPECT_EQ(c.polls, 4);
    netif_napi_del(&c.napi);
}

TEST_F(Napi, AScheduleDuringThePollIsNotLost)
{
    Ctx c;
    c.body = [&](Ctx &x, int) {
        if (x.polls == 1) {
            EXPECT_FALSE(napi_schedule(&x.napi));  // an interrupt meanwhile
        }
        bool done = napi_complete_done(&x.napi, 0);
        EXPECT_EQ(done, x.polls != 1) << "poll " << x.polls;
        return 0;
    };
    add(c);
    napi_enable(&c.napi);
    EXPECT_TRUE(napi_schedule(&c.napi));
    EXPECT_EQ(c.polls, 2);  // polled once more for the schedule it missed
    napi_disable(&c.napi);
    netif_napi_del(&c.napi);
}

TEST_F(Napi, DisableWaitsForAPollOnAnotherThread)
{
    Ctx c;
    std::atomic<bool> in_poll{false}, release{false};
    c.body = [&](Ctx &x, int) {
        in_poll = true;
        while (!release)
            std::this_thread::yield();
        napi_complete_done(&x.napi, 0);
        return 0;
    };
    add(c);
    napi_enable(&c.napi);
    std::thread other([&] { napi_schedule(&c.napi); });
    while (!in_poll)
        std::this_thread::yield();
    std::atomic<bool> disabled{false};
    std::thread closer([&] {
        napi_disable(&c.napi);
        disabled = true;
    });
    for (int i = 0; i < 1000; i++)
        std::this_thread::yield();
    EXPECT_FALSE(disabled.load());  // the poll still runs
    release = true;
    closer.join();
    other.join();
    EXPECT_TRUE(disabled.load());
    EXPECT_EQ(c.polls, 1);
    EXPECT_FALSE(napi_schedule(&c.napi));
    netif_napi_del(&c.napi);
}
