// kobjects and their sysfs files as the kernel serves them: a write reaches
// the store only through a file with a write bit, as one NUL-terminated piece
// of at most a page; duplicate names are refused with the kernel's warnings.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ksub/ksub.h>

#include "log_lines.h"

namespace {

// Registers kobjects through ksub and checks which writes and reads reach their callbacks, what
// the caller gets back and what is logged. One show and store pair serves both files of each
// kobject: store leaves its last call in g_stored, and g_show_len decides how much show produces.
// The fixture resets both and adds k_ as ksub_test with files ro and rw before a test. Afterwards
// it drops k_ and compares resources and recorded faults with what the test expects.
struct Stored {
    int calls = 0;
    std::string text;
    size_t count = 0;
    bool terminated = false;
};
Stored g_stored;
// Both the bytes show fills and the count it returns; SetUp puts it back to 4, so a test may
// change it freely.
ssize_t g_show_len = 4;

ssize_t show(kobject *, attribute *, char *buf)
{
    std::memset(buf, 'x', static_cast<size_t>(g_show_len));
    return g_show_len;
}

ssize_t store(kobject *, attribute *, const char *buf, size_t count)
{
    g_stored.calls++;
    g_stored.text.assign(buf, count);
    g_stored.count = count;
    // Reads one byte past the count, so the caller's buffer must hold at least count + 1 bytes.
    g_stored.terminated = buf[count] == 0;
    return static_cast<ssize_t>(count);
}

const sysfs_ops kOps = {show, store};
attribute g_ro = {"ro", 0444};
attribute g_rw = {"rw", 0644};
attribute g_ro_again = {"ro", 0644};  // a second file of the same name
attribute *g_attrs[] = {&g_ro, &g_rw, nullptr};
attribute *g_dup_attrs[] = {&g_ro, &g_ro_again, nullptr};

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 2, 0)
const attribute_group g_group = {nullptr, nullptr, g_attrs};
const attribute_group g_dup_group = {nullptr, nullptr, g_dup_attrs};
const attribute_group *g_groups[] = {&g_group, nullptr};
const attribute_group *g_dup_groups[] = {&g_dup_group, nullptr};
#endif

// Where groups are used, the list is matched by address: anything but g_attrs gets the
// duplicate-name group, so a third list needs its own case here.
kobj_type type_with(attribute **attrs)
{
    kobj_type t{};
    t.sysfs_ops = &kOps;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 2, 0)
    t.default_groups = attrs == g_attrs ? g_groups : g_dup_groups;
#else
    t.default_attrs = attrs;
#endif
    return t;
}

kobj_type g_type = type_with(g_attrs);
kobj_type g_dup_type = type_with(g_dup_attrs);

std::vector<std::string> log_lines()
{
    std::vector<std::string> r;
    for (auto &l : ksub::log())
        r.push_back(std::to_string(l.level) + " " + l.text);
    return r;
}

class Kobj : public ::testing::Test {
protected:
    void SetUp() override
    {
        ksub::reset();
        g_stored = Stored{};
        g_show_len = 4;
        // Taken before k_ is added, so the comparison in TearDown also covers what k_ itself used.
        base_ = ksub::resources();
        kobject_init(&k_, &g_type);
        ASSERT_EQ(kobject_add(&k_, nullptr, "%s", "ksub_test"), 0);
        // Tests index the log from 0, so lines from the setup must not remain.
        ksub::log_clear();
    }
    void TearDown() override
    {
        // Gives back the reference from kobject_init; it has to come before the resource
        // comparison.
        kobject_put(&k_);
        EXPECT_EQ(ksub::to_string(ksub::resources()), ksub::to_string(base_));
        EXPECT_EQ(join(ksub::faults()), expected_faults_);
    }
    kobject k_{};
    ksub::Resources base_;
    std::string expected_faults_;
};

TEST_F(Kobj, WriteReachesTheStoreOnlyThroughAWriteBit)
{
    EXPECT_EQ(ksub::sysfs_store("ksub_test", "ro", "12\n"), -EACCES);
    EXPECT_EQ(g_stored.calls, 0);
    // The result is the count store returned: 3 for two digits and the newline.
    EXPECT_EQ(ksub::sysfs_store("ksub_test", "rw", "12\n"), 3);
    EXPECT_EQ(g_stored.calls, 1);
    EXPECT_EQ(g_stored.text, "12\n");
    EXPECT_TRUE(g_stored.terminated);

    // Root may give the file a write bit; the store then runs for it.
    EXPECT_EQ(ksub::sysfs_chmod("ksub_test", "ro", 0644), 0);
    EXPECT_EQ(ksub::sysfs_mode("ksub_test", "ro"), 0644u);
    EXPECT_EQ(ksub::sysfs_store("ksub_test", "ro", "7"), 1);
    EXPECT_EQ(g_stored.calls, 2);
    EXPECT_EQ(ksub::sysfs_chmod("ksub_test", "rw", 0400), 0);
    EXPECT_EQ(ksub::sysfs_store("ksub_test", "rw", "7"), -EACCES);
    EXPECT_EQ(g_stored.calls, 2);
    EXPECT_EQ(ksub::sysfs_chmod("ksub_test", "nothing", 0644), -ENOENT);
}

TEST_F(Kobj, WriteIsPassedOnAsTheKernelCopiesIt)
{
    EXPECT_EQ(ksub::sysfs_store("ksub_test", "rw", ""), 0);
    EXPECT_EQ(g_stored.calls, 0);  // an empty write reaches no store
    std::string big(5000, '7');
    // Of 5000 bytes 4096 are taken and 904 remain for the caller; the terminator is then at
    // buf[4096], just past the page of data.
    EXPECT_EQ(ksub::sysfs_store("ksub_test", "rw", big), 4096);  // a page at a time
    EXPECT_EQ(g_stored.count, 4096u);
    EXPECT_TRUE(g_stored.terminated);
}

TEST_F(Kobj, FilesKeepTheirModeOnDisk)
{
    // An array, not a pointer to a literal, because mkdtemp writes the final name over the X's.
    char tmpl[] = "/tmp/ksub_sysfs.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    ksub::sysfs_set_root(root);
    struct stat st;
    ASSERT_EQ(::stat((root + "/ksub_test/ro").c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    ASSERT_EQ(ksub::sysfs_chmod("ksub_test", "ro", 0600), 0);
    ASSERT_EQ(::stat((root + "/ksub_test/ro").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ksub::sysfs_set_root("");
    ::unlink((root + "/ksub_test/ro").c_str());
    ::unlink((root + "/ksub_test/rw").c_str());
    ::rmdir((root + "/ksub_test").c_str());
    ::rmdir(root.c_str());
}

TEST_F(Kobj, ShowFillingThePageIsABadCount)
{
    g_show_len = PAGE_SIZE;
    // show claims a full page, yet one byte less comes back, and the fault is recorded for
    // TearDown to match.
    EXPECT_EQ(ksub::sysfs_show("ksub_test", "ro").size(), PAGE_SIZE - 1);
    expected_faults_ = "sysfs show of ro returned a page or more\n";
}

TEST_F(Kobj, DuplicateNameIsRefusedWithTheKernelsWarnings)
{
    kobject other{};
    kobject_init(&other, &g_type);
    EXPECT_EQ(kobject_add(&other, nullptr, "%s", "ksub_test"), -EEXIST);
    std::vector<std::string> l = log_lines();
    ASSERT_EQ(l.size(), 4u) << join(l);
    EXPECT_EQ(l[0], "4 sysfs: cannot create duplicate filename '//ksub_test'");
    // rfind from position 0 is a prefix test; the rest of the line is left open.
    EXPECT_EQ(l[1].rfind("4 CPU: ", 0), 0u);  // dump_stack()
    EXPECT_EQ(l[2], "4 Call Trace:");
    EXPECT_EQ(l[3], "3 kobject_add_internal failed for ksub_test with -EEXIST, don't try to register "
                    "things with the same name in the same directory.");
    // A failed kobject_add still leaves the caller holding the reference from kobject_init.
    kobject_put(&other);
}

TEST_F(Kobj, DuplicateFileFailsTheWholeDirectory)
{
    long dirs = ksub::resources().sysfs_dirs;
    kobject other{};
    kobject_init(&other, &g_dup_type);
    EXPECT_EQ(kobject_add(&other, nullptr, "%s", "ksub_dup"), -EEXIST);
    EXPECT_FALSE(ksub::sysfs_has("ksub_dup"));
    // The first ro was acceptable and only the second collided, so an equal count shows the
    // directory was not left behind half filled.
    EXPECT_EQ(ksub::resources().sysfs_dirs, dirs);
    std::vector<std::string> l = log_lines();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0], "4 sysfs: cannot create duplicate filename '/ksub_dup/ro'");
    EXPECT_EQ(l.back().rfind("3 kobject_add_internal failed for ksub_dup with -EEXIST", 0), 0u);
    // A file added later with a name in use is refused the same way.
    EXPECT_EQ(sysfs_create_file(&k_, &g_ro_again), -EEXIST);
    kobject_put(&other);
}

}  // namespace
