// The fixed link's PHY as each series' PHY layer runs it: when the link
// reaches the driver's callback after phy_start(), phy_stop() and a change
// of the link, and what each series refuses.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <ksub/ksub.h>

#include "log_lines.h"

namespace {

constexpr bool k419 = LINUX_VERSION_CODE < KERNEL_VERSION(5, 0, 0);

class Phy : public ::testing::Test {
protected:
    void SetUp() override
    {
        ksub::reset();
        reports().clear();
        reenter() = false;
        dev_ = std::make_unique<ksub::PlatformDevice>(ksub::PlatformDesc{});
        np_ = dev_->node();
        ASSERT_EQ(of_phy_register_fixed_link(np_), 0);
        nd_ = alloc_etherdev_mqs(0, 1, 1);
        ASSERT_NE(nd_, nullptr);
        phy_ = of_phy_connect(nd_, np_, &Phy::adjust_link, 0, PHY_INTERFACE_MODE_SGMII);
        ASSERT_NE(phy_, nullptr);
    }

    void TearDown() override
    {
        if (phy_ && phy_->attached_dev)
            phy_disconnect(phy_);
        of_phy_deregister_fixed_link(np_);
        free_netdev(nd_);
        dev_.reset();
        EXPECT_EQ(join(ksub::faults()), expected_faults_);
    }

    // What the driver's callback saw, one entry per call: the PHY's link.
    static std::vector<int> &reports()
    {
        static std::vector<int> r;
        return r;
    }
    static bool &reenter()
    {
        static bool b = false;
        return b;
    }
    static void adjust_link(net_device *nd)
    {
        reports().push_back(nd->phydev->link);
        if (reenter())
            phy_stop(nd->phydev);
    }

    bool carrier() const { return ksub::carrier(nd_); }

    std::unique_ptr<ksub::PlatformDevice> dev_;
    device_node *np_ = nullptr;
    net_device *nd_ = nullptr;
    phy_device *phy_ = nullptr;
    std::string expected_faults_;
};

TEST_F(Phy, LinkIsReportedFromTheStateMachineAfterStart)
{
    phy_start(phy_);
    EXPECT_TRUE(reports().empty());  // phy_start only queues the work
    EXPECT_FALSE(carrier());
    ksub::phy_step();
    if (k419) {
        // UP -> AN: negotiation started; the next poll finds it done.
        EXPECT_TRUE(reports().empty());
        EXPECT_FALSE(carrier());
        ksub::phy_step();
    }
    EXPECT_EQ(reports(), std::vector<int>{1});
    EXPECT_TRUE(carrier());
    // Polls of an unchanged link report nothing.
    EXPECT_EQ(ksub::phy_step(), 0);
    EXPECT_EQ(reports(), std::vector<int>{1});
}

TEST_F(Phy, StopReportsTheLinkDownWhenTheSeriesDoes)
{
    phy_start(phy_);
    ksub::phy_run();
    ASSERT_EQ(reports(), std::vector<int>{1});
    phy_stop(phy_);
    if (k419) {
        // Only marked halted: the carrier stays on until the next poll.
        EXPECT_TRUE(carrier());
        EXPECT_EQ(reports(), std::vector<int>{1});
        ksub::phy_step();
    }
    EXPECT_FALSE(carrier());
    EXPECT_EQ(reports(), (std::vector<int>{1, 0}));
    ksub::phy_run();
    EXPECT_EQ(reports(), (std::vector<int>{1, 0}));
}

TEST_F(Phy, DisconnectRightAfterStopCancelsA419DownReport)
{
    phy_start(phy_);
    ksub::phy_run();
    phy_stop(phy_);
    phy_disconnect(phy_);
    ksub::phy_run();
    if (k419) {
        // The poll that would have reported it never runs.
        EXPECT_EQ(reports(), std::vector<int>{1});
        EXPECT_TRUE(carrier());
    } else {
        EXPECT_EQ(reports(), (std::vector<int>{1, 0}));
        EXPECT_FALSE(carrier());
    }
    EXPECT_EQ(nd_->phydev, nullptr);
}

TEST_F(Phy, LinkChangesAreSeenAtThePolls)
{
    phy_start(phy_);
    ksub::phy_run();
    ASSERT_EQ(reports(), std::vector<int>{1});

    ksub::phy_set_status(np_, false);
    EXPECT_TRUE(reports().size() == 1 && carrier());  // nothing until a poll
    ksub::phy_step();
    if (k419) {
        // RUNNING -> CHANGELINK; the poll after reports.
        EXPECT_EQ(reports(), std::vector<int>{1});
        ksub::phy_step();
    }
    EXPECT_EQ(reports(), (std::vector<int>{1, 0}));
    EXPECT_FALSE(carrier());

    ksub::phy_set_status(np_, true);
    ksub::phy_step();  // NOLINK -> RUNNING in one poll on both
    EXPECT_EQ(reports(), (std::vector<int>{1, 0, 1}));
    EXPECT_TRUE(carrier());

    // phy_set_link lets the PHY layer run until it has reported.
    ksub::phy_set_link(np_, false);
    EXPECT_EQ(reports(), (std::vector<int>{1, 0, 1, 0}));
    EXPECT_FALSE(carrier());
}

TEST_F(Phy, RestartAfterStopReportsAtTheFirstRun)
{
    phy_start(phy_);
    ksub::phy_run();
    phy_stop(phy_);
    ksub::phy_run();
    ASSERT_EQ(reports(), (std::vector<int>{1, 0}));
    phy_start(phy_);  // 4.19: HALTED -> RESUMING, which looks at once
    ksub::phy_step();
    EXPECT_EQ(reports(), (std::vector<int>{1, 0, 1}));
    EXPECT_TRUE(carrier());
}

TEST_F(Phy, StartAndStopOutOfTurnWarnOn61Only)
{
    phy_stop(phy_);  // never started
    phy_start(phy_);
    phy_start(phy_);  // started twice
    if (!k419)
        expected_faults_ = "phy_stop called from state READY\nphy_start called from state UP\n";
    ksub::phy_run();
    EXPECT_TRUE(carrier());
}

TEST_F(Phy, CallbackCallingIntoItsPhyDeadlocks)
{
    reenter() = true;
    phy_start(phy_);
    ksub::phy_run();
    reenter() = false;
    EXPECT_EQ(reports(), std::vector<int>{1});
    expected_faults_ = "phy_stop from the PHY's link-change callback: deadlock on phydev->lock\n";
}

}  // namespace
