/*
 * Pins how colon-separated keys are cut, how they are looked up in a JSON file, and how each
 * calling form reports failure. One lookup table is run twice: against config_parse, which returns
 * a JSON value or throws, and against the zarn_config_parse forms, which accept strings only.
 * Documents are real temporary files that vanish with their ConfFile object, so the object must
 * outlive the calls that use its path. Buffers are prefilled with 0x5a, which makes a stray write
 * as visible as a missing zero.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "config_parse.h"

namespace {

using json = nlohmann::json;

// A configuration file in a private temporary directory.
class ConfFile {
public:
    // mkstemp creates the file under a unique name; the content is then written through a second
    // open by path.
    explicit ConfFile(const std::string &content)
    {
        // mkstemp replaces the X characters in place, so the template has to be a writable array
        // and path_ is copied after the call.
        char tmpl[] = "/tmp/zarn-conf-XXXXXX";
        int fd = mkstemp(tmpl);
        path_ = tmpl;
        // The temporary stream is destroyed at the end of this statement, which flushes it, so the
        // content is complete on disk before the constructor returns.
        std::ofstream(path_, std::ios::binary) << content;
        close(fd);
    }
    ~ConfFile() { std::remove(path_.c_str()); }
    // The pointer belongs to path_ and is valid while the object lives.
    const char *path() const { return path_.c_str(); }

private:
    std::string path_;
};

// ---- key splitting --------------------------------------------------------

struct SplitCase {
    std::string key;
    std::vector<std::string> parts;
};

class KeySplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(KeySplit, CutsAtEveryRunOfColons)
{
    EXPECT_EQ(config_split_key(GetParam().key), GetParam().parts);
}

// A leading run of colons yields one empty first part, while a trailing run yields nothing:
// "::a::b::" becomes "", "a", "b". The empty key and a key of colons alone both give a single
// empty part, so the list has at least one element in each row.
INSTANTIATE_TEST_SUITE_P(Table, KeySplit, ::testing::Values(
    SplitCase{"a", {"a"}},
    SplitCase{"a:b", {"a", "b"}},
    SplitCase{"a::b", {"a", "b"}},
    SplitCase{"a:::::b:c", {"a", "b", "c"}},
    SplitCase{":a", {"", "a"}},
    SplitCase{"a:", {"a"}},
    SplitCase{"a::", {"a"}},
    SplitCase{":", {""}},
    SplitCase{"::", {""}},
    SplitCase{"", {""}},
    SplitCase{"::a::b::", {"", "a", "b"}},
    SplitCase{"a b:c-d", {"a b", "c-d"}}));

// ---- lookups and their failures -------------------------------------------

const char *kDoc = R"({
  "a": {"b": "x", "n": 5, "t": true, "z": null, "o": {"k": "v"}, "arr": [{"0": "no"}]},
  "": "empty",
  "0": "zero",
  "s": "line1\nline2"
})";

// What config_parse does with the key. The text forms can still fail in a Value row, which a null
// text marks.
enum class Want { Value, TypeError, OutOfRange };

// In a Value row with null text, error belongs to the text form alone; in the two throwing rows
// both forms must fail with the same message.
struct LookupCase {
    const char *key;
    Want want;
    json value;          // config_parse's result when Want::Value
    const char *text;    // zarn_config_parse's result, or null when it fails
    const char *error;   // exact what() of the failure (config_parse or the text form)
};

class Lookup : public ::testing::TestWithParam<LookupCase> {
protected:
    // googletest builds a new fixture per test, so each case writes and removes its own file.
    ConfFile conf{kDoc};
};

TEST_P(Lookup, ConfigParseReturnsValueOrThrowsLibraryError)
{
    const LookupCase &c = GetParam();
    switch (c.want) {
    case Want::Value:
        EXPECT_EQ(config_parse(c.key, conf.path()), c.value);
        break;
    case Want::TypeError:
        // A try block rather than EXPECT_THROW, because the message is compared too. An exception
        // of another type passes the handler and googletest reports it as a failure.
        try {
            config_parse(c.key, conf.path());
            FAIL() << "no error";
        } catch (const json::type_error &e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        break;
    case Want::OutOfRange:
        try {
            config_parse(c.key, conf.path());
            FAIL() << "no error";
        } catch (const json::out_of_range &e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        break;
    }
}

TEST_P(Lookup, TextAndBufferFormsAcceptOnlyStrings)
{
    const LookupCase &c = GetParam();
    char buf[32];
    // The pattern is neither zero nor part of an expected value, so the checks can tell
    // zero-filled bytes from untouched ones.
    std::memset(buf, 0x5a, sizeof(buf));
    if (c.text) {
        EXPECT_EQ(zarn_config_parse(c.key, conf.path()), c.text);
        ASSERT_EQ(zarn_config_parse(c.key, buf, sizeof(buf), conf.path()), buf);
        EXPECT_EQ(std::string(buf, std::strlen(c.text)), c.text);
        // The whole tail must be zero, not just the terminator: for "x" that is bytes 1 to 31.
        for (std::size_t i = std::strlen(c.text); i < sizeof(buf); ++i)
            ASSERT_EQ(buf[i], '\0') << "byte " << i << " not zero-filled";
    } else {
        // Caught by the common base class, since the rows mix type_error and out_of_range.
        try {
            zarn_config_parse(c.key, conf.path());
            FAIL() << "no error";
        } catch (const json::exception &e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        // The buffer form turns the same failure into a null result instead of an exception.
        EXPECT_EQ(zarn_config_parse(c.key, buf, sizeof(buf), conf.path()), nullptr);
        for (char ch : buf)
            ASSERT_EQ(ch, 0x5a) << "buffer touched on failure";
    }
}

// Parsed from the text that the fixture writes, so the empty-key row compares the complete
// document.
const json kWhole = json::parse(kDoc);

// Parts are member names, not indexes: "a:arr:0" fails with a type error although the array has an
// element 0. ":a" first selects the member with the empty name, a string, and then fails to
// descend into it.
INSTANTIATE_TEST_SUITE_P(Table, Lookup, ::testing::Values(
    LookupCase{"a:b", Want::Value, "x", "x", nullptr},
    LookupCase{"a::b", Want::Value, "x", "x", nullptr},
    LookupCase{"a:b:", Want::Value, "x", "x", nullptr},
    LookupCase{"0", Want::Value, "zero", "zero", nullptr},
    LookupCase{"s", Want::Value, "line1\nline2", "line1\nline2", nullptr},
    // An empty key is the whole document for config_parse only; the text
    // forms look up the member with the empty name.
    LookupCase{"", Want::Value, kWhole, "empty", nullptr},
    LookupCase{":", Want::Value, "empty", "empty", nullptr},
    LookupCase{"a:n", Want::Value, 5, nullptr, "[json.exception.type_error.302] type must be string, but is number"},
    LookupCase{"a:t", Want::Value, true, nullptr, "[json.exception.type_error.302] type must be string, but is boolean"},
    LookupCase{"a:z", Want::Value, nullptr, nullptr, "[json.exception.type_error.302] type must be string, but is null"},
    LookupCase{"a:o", Want::Value, json{{"k", "v"}}, nullptr, "[json.exception.type_error.302] type must be string, but is object"},
    LookupCase{"a:arr:0", Want::TypeError, nullptr, nullptr, "[json.exception.type_error.304] cannot use at() with array"},
    LookupCase{":a", Want::TypeError, nullptr, nullptr, "[json.exception.type_error.304] cannot use at() with string"},
    LookupCase{"a:b:c", Want::TypeError, nullptr, nullptr, "[json.exception.type_error.304] cannot use at() with string"},
    LookupCase{"a:zz", Want::OutOfRange, nullptr, nullptr, "[json.exception.out_of_range.403] key 'zz' not found"},
    LookupCase{"A:b", Want::OutOfRange, nullptr, nullptr, "[json.exception.out_of_range.403] key 'A' not found"}));

// ---- file-level failures ----------------------------------------------------

TEST(ConfigFile, UnreadableOrMalformedFilesFailWithTheirOwnErrors)
{
    // The inner handler checks the text and rethrows, so one call proves both the message and the
    // type. The JSON library's exceptions do not derive from std::runtime_error, so a parse error
    // would not pass here.
    EXPECT_THROW(
        {
            try {
                config_parse("a", "/nonexistent/zarn.conf");
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "bad conf file");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(zarn_config_parse("a", "/nonexistent/zarn.conf"), std::runtime_error);

    ConfFile broken("{\"a\": ");
    EXPECT_THROW(config_parse("a", broken.path()), json::parse_error);
    ConfFile comment("// settings\n{\"a\": \"x\"}");
    EXPECT_THROW(config_parse("a", comment.path()), json::parse_error);
    ConfFile empty("");
    EXPECT_THROW(config_parse("a", empty.path()), json::parse_error);

    // The first complete value is taken; what follows is not examined.
    ConfFile trailing("{\"a\": \"x\"} this is not json");
    EXPECT_EQ(zarn_config_parse("a", trailing.path()), "x");
    // The UTF-8 byte order mark in front of the document is skipped.
    ConfFile bom("\xEF\xBB\xBF{\"a\": \"x\"}");
    EXPECT_EQ(zarn_config_parse("a", bom.path()), "x");

    char buf[8];
    std::memset(buf, 0x5a, sizeof(buf));
    EXPECT_EQ(zarn_config_parse("a", buf, sizeof(buf), "/nonexistent/zarn.conf"), nullptr);
    EXPECT_EQ(zarn_config_parse("a", buf, sizeof(buf), broken.path()), nullptr);
    for (char ch : buf)
        EXPECT_EQ(ch, 0x5a);
}

// Which exception a directory causes is left open; the buffer form must still turn it into null.
TEST(ConfigFile, DirectoryInsteadOfFileIsNotACrash)
{
    EXPECT_ANY_THROW(config_parse("a", "/tmp"));
    char buf[4];
    EXPECT_EQ(zarn_config_parse("a", buf, sizeof(buf), "/tmp"), nullptr);
}

// ---- buffer forms -----------------------------------------------------------

TEST(BufferForm, ZeroFillsToLenAndNeverWritesPastIt)
{
    // The value has three characters, so four bytes are the least that hold it with its
    // terminator: length 4 succeeds and length 3 is refused.
    ConfFile conf(R"({"k": "abc"})");
    struct {
        uint32_t len;
        bool ok;
    } cases[] = {{16, true}, {5, true}, {4, true}, {3, false}, {2, false}, {0, false}};
    for (const auto &c : cases) {
        // Eight guard bytes follow the stated length. They also give length 0 a real address to
        // pass.
        std::vector<char> mem(c.len + 8, 0x5a);
        char *r = zarn_config_parse("k", mem.data(), c.len, conf.path());
        if (c.ok) {
            ASSERT_EQ(r, mem.data()) << "len " << c.len;
            EXPECT_EQ(std::string(mem.data(), 3), "abc");
            for (uint32_t i = 3; i < c.len; ++i)
                EXPECT_EQ(mem[i], '\0') << "len " << c.len << " byte " << i;
        } else {
            // A value that does not fit with its terminator is refused whole
            // rather than handed on cut short.
            EXPECT_EQ(r, nullptr) << "len " << c.len;
            for (uint32_t i = 0; i < c.len; ++i)
                EXPECT_EQ(mem[i], 0x5a) << "len " << c.len << " byte " << i;
        }
        for (uint32_t i = c.len; i < c.len + 8; ++i)
            ASSERT_EQ(mem[i], 0x5a) << "write past len " << c.len;
    }
}

// ---- hostile input ------------------------------------------------------------

TEST(HostileInput, OverlongKeysAndLargeFilesDoNotCrash)
{
    ConfFile conf(R"({"a": {"b": "x"}})");
    std::string colons(200000, ':');
    EXPECT_EQ(zarn_config_parse(("a" + colons + "b" + colons).c_str(), conf.path()), "x");
    EXPECT_EQ(config_split_key(colons + "a"), (std::vector<std::string>{"", "a"}));

    // The first part finds the object under "a"; the second looks for "a" inside it and fails
    // there, so the remaining parts are not reached.
    std::string deep_key;
    for (int i = 0; i < 20000; ++i)
        deep_key += "a:";
    EXPECT_THROW(zarn_config_parse(deep_key.c_str(), conf.path()), json::out_of_range);

    // About 3.3 MB of padding stands before the wanted member. The last "0" closes the list after
    // the loop's trailing comma.
    std::string big = "{\"pad\": [";
    for (int i = 0; i < 300000; ++i)
        big += "1234567890,";
    big += "0], \"a\": \"found\"}";
    ConfFile large(big);
    EXPECT_EQ(zarn_config_parse("a", large.path()), "found");

    // Brackets that are never closed must end in a parse error, not in an exhausted stack.
    std::string nested(20000, '[');
    ConfFile deep(nested);
    EXPECT_THROW(config_parse("a", deep.path()), json::parse_error);
}

} // namespace
