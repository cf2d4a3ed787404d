// Mapped files: created zeroed at their size, every store into the mapping in the file at once, writes beyond the
// mapping growing the file, and refusals that leave nothing mapped or open.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "xsys.h"

namespace {

// The tests create a mapped file, store and write through it, and compare the result with what
// this helper reads from the path through a separate ordinary stream. It is called while the
// mapping is still open, so a store has to be visible in the file without a close. A path that
// cannot be opened gives an empty string, which the size and content checks would then report.
std::string content_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class HostMappedFile : public ::testing::Test {
protected:
    void TearDown() override
    {
        xsys_fault_clear();
        std::remove(path_.c_str());
    }

    // The process id and the test name keep tests that run at the same time off each other's
    // files.
    const std::string path_ = ::testing::TempDir() + "xdiag_mapped_" + std::to_string(getpid()) + "_" +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(HostMappedFile, StoresAndWritesAreTheFilesContent)
{
    // The temporary stream closes at the end of this statement, so the old text is in the file
    // before create replaces it.
    std::ofstream(path_) << "an older file that is replaced";
    xsys_mappedFile file;
    ASSERT_EQ(xsys_mappedFile_create(&file, path_.c_str(), 5000), 0);
    ASSERT_NE(file.base, nullptr);
    EXPECT_EQ(file.size, 5000u);
    EXPECT_EQ(content_of(path_), std::string(5000, '\0'));
    file.base[0] = 'A';
    file.base[4999] = 'Z';
    // The two bytes land on 4998 and 4999, replacing the Z stored just before.
    ASSERT_EQ(xsys_mappedFile_write(&file, 4998, "yz", 2), 0);
    // Starts 1000 bytes past the mapping's end: the gap from 5000 to 5999 must read as zeros, and
    // the file ends at 6004.
    ASSERT_EQ(xsys_mappedFile_write(&file, 6000, "tail", 4), 0);
    EXPECT_EQ(file.base[4999], 'z') << "a write within the mapping shows in it";
    const std::string content = content_of(path_);
    ASSERT_EQ(content.size(), 6004u);
    EXPECT_EQ(content[0], 'A');
    EXPECT_EQ(content.substr(4998, 2), "yz");
    EXPECT_EQ(content.substr(5000, 1000), std::string(1000, '\0'));
    EXPECT_EQ(content.substr(6000), "tail");
    EXPECT_EQ(xsys_mappedFile_close(&file), 0);
    EXPECT_EQ(file.base, nullptr);
    EXPECT_EQ(xsys_mappedFile_close(&file), 0) << "closing a closed file does nothing";
    EXPECT_EQ(content_of(path_).size(), 6004u) << "the file stays";
}

TEST_F(HostMappedFile, RefusalsLeaveNothingMapped)
{
    struct Case {
        const char* name;
        const char* path;
        uint64_t size;
        int32_t status;
    };
    const std::string here = path_;
    const std::vector<Case> cases = {
        {"no directory", "/nonexistent-dir/file", 4096, XSYS_E_IO},
        {"null path", nullptr, 4096, XSYS_E_INVALID},
        {"size 0", here.c_str(), 0, XSYS_E_INVALID},
        {"more than any disk", here.c_str(), uint64_t(1) << 62, XSYS_E_NOMEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Left uninitialised on purpose of the check: the null base must come from the refused
        // create, and the write after it relies on that.
        xsys_mappedFile file;
        EXPECT_EQ(xsys_mappedFile_create(&file, c.path, c.size), c.status);
        EXPECT_EQ(file.base, nullptr);
        EXPECT_EQ(xsys_mappedFile_write(&file, 0, "x", 1), XSYS_E_INVALID);
    }
    EXPECT_EQ(xsys_mappedFile_create(nullptr, here.c_str(), 4096), XSYS_E_INVALID);

    xsys_mappedFile file;
    ASSERT_EQ(xsys_fault_inject("mappedFile_create", 0, 1, XSYS_E_NOMEMORY), 0);
    EXPECT_EQ(xsys_mappedFile_create(&file, here.c_str(), 4096), XSYS_E_NOMEMORY);
    // The single injected failure is used up, so the same object and path must now work.
    ASSERT_EQ(xsys_mappedFile_create(&file, here.c_str(), 4096), 0);
    ASSERT_EQ(xsys_fault_inject("mappedFile_write", 0, 1, XSYS_E_IO), 0);
    EXPECT_EQ(xsys_mappedFile_write(&file, 0, "x", 1), XSYS_E_IO);
    EXPECT_EQ(xsys_mappedFile_write(&file, 0, "x", 1), 0);
    EXPECT_EQ(xsys_mappedFile_close(&file), 0);
}

} // namespace
