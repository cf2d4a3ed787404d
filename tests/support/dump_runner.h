// Test helper: runs xdiag-dump's command line in process on files the test writes, keeping stdout, stderr and
// the exit code, and removes the files afterwards.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "dump_cli.h"
#include "perfetto_trace.h"

namespace xdiag_test {

class DumpRunner : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps runs of the same test in several builds at once apart.
        directory_ = ::testing::TempDir() + "xdiag_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                     std::to_string(getpid()) + "_";
    }
    void TearDown() override
    {
        for (const std::string& path : written_) {
            std::remove(path.c_str());
        }
    }

    std::string file(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string path = pathOf(name);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    std::streamsize(bytes.size()));
        return path;
    }

    // A path in the test's directory that is removed at the end.
    std::string pathOf(const std::string& name)
    {
        written_.push_back(directory_ + name);
        return directory_ + name;
    }

    static std::vector<uint8_t> contents(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    int run(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "xdiag-dump");
        std::vector<const char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(argument.c_str());
        }
        std::ostringstream out;
        std::ostringstream err;
        const int code = xdiag_dump::runDump(int(argv.size()), argv.data(), out, err);
        out_ = out.str();
        err_ = err.str();
        return code;
    }

    // stdout of a run that must succeed without a word on stderr.
    std::string output(const std::vector<std::string>& arguments)
    {
        EXPECT_EQ(run(arguments), 0) << err_;
        EXPECT_EQ(err_, "");
        return out_;
    }

    // The Perfetto trace that `--perfetto` writes of `logs`, read back; the run must succeed.
    PerfettoTrace perfettoExport(const std::vector<std::string>& logs)
    {
        const std::string path = pathOf("export.perfetto-trace");
        std::vector<std::string> arguments = {"--perfetto", path};
        arguments.insert(arguments.end(), logs.begin(), logs.end());
        EXPECT_EQ(run(arguments), 0) << err_;
        const std::vector<uint8_t> bytes = contents(path);
        return readPerfettoTrace(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

    std::string directory_;
    std::vector<std::string> written_;
    std::string out_;
    std::string err_;
};

} // namespace xdiag_test
