// The rotating file sink on a real directory: naming, counter scan, rotation threshold,
// total-size policing and what a broken directory costs.
#include "libtoviutil/LogUtils.h"

#include <boost/filesystem.hpp>
#include <boost/log/core.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace {

namespace fs = boost::filesystem;
using namespace tovi::log;

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each % in the model becomes a random hex digit, so each test gets its own empty
        // directory and the file counters start only from what the test puts there.
        dir_ = fs::temp_directory_path() / fs::unique_path("tovi-log-%%%%-%%%%");
        fs::create_directories(dir_);
        pattern_ = (dir_ / "QuordAgentHelper_%6N.log").string();
        // std::clog is pointed at console_ so the console lines can be compared with the file
        // contents. The old buffer is kept for TearDown.
        saved_ = std::clog.rdbuf(console_.rdbuf());
        init_logging(true, true, true, warn);
        // Without the suppressor, an exception from the file sink, such as a file that cannot be
        // opened, would reach the caller of TOVI_LOG.
        boost::log::core::get()->set_exception_handler(boost::log::make_exception_suppressor());
    }
    void TearDown() override {
        // This runs before console_ is destroyed with the fixture, so std::clog never points at a
        // dead buffer.
        std::clog.rdbuf(saved_);
        fs::remove_all(dir_);
    }
    // Destroying the sinks is what the end of the process does: the open file is finished.
    void finish() { boost::log::core::get()->remove_all_sinks(); }

    // Maps each file name in dir_ to its full content. std::map orders by name, and the
    // zero-padded counters make that numeric order, so begin() is the lowest file.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            std::ifstream in(entry.path().string());
            std::stringstream content;
            content << in.rdbuf();
            out[entry.path().filename().string()] = content.str();
        }
        return out;
    }
    // Six zero-padded digits: 8 gives QuordAgentHelper_000008.log, the same text the %6N in
    // pattern_ is expected to produce.
    static std::string name(int n) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "QuordAgentHelper_%06d.log", n);
        return buf;
    }
    void touch(const std::string& file, const std::string& content = "old\n") {
        std::ofstream(( dir_ / file).string()) << content;
    }

    fs::path dir_;
    std::string pattern_;
    std::stringstream console_;
    std::streambuf* saved_ = nullptr;
};

TEST_F(LogFileTest, NothingLoggedCreatesNoFile) {
    // norm is below the warn minimum, so nothing reaches the sink and not even an empty file 0 may
    // appear.
    add_rotating_file_sink(pattern_, 5242880, 26214400, true, true, true);
    TOVI_LOG(norm, "filtered");
    finish();
    EXPECT_TRUE(files().empty());
}

TEST_F(LogFileTest, FirstFileIsZeroAndHoldsTheConsoleLines) {
    add_rotating_file_sink(pattern_, 5242880, 26214400, true, true, true);
    TOVI_LOG(error, "one");
    TOVI_LOG(error, "two %d", 2);
    const auto now = files();  // auto-flush: visible before the sink goes
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now.begin()->first, name(0));
    // The file holds byte for byte what the console got: the same lines in the same format.
    EXPECT_EQ(now.begin()->second, console_.str());
    EXPECT_NE(console_.str().find("[ error] two 2\n"), std::string::npos);
}

TEST_F(LogFileTest, CounterContinuesAfterTheHighestFileFound) {
    // Only the numbered names count. The next file is therefore 8, and the name with no number is
    // ignored and left in place.
    touch(name(3));
    touch(name(7));
    touch("QuordAgentHelper_x.log");
    add_rotating_file_sink(pattern_, 5242880, 26214400, true, true, true);
    TOVI_LOG(error, "next");
    const auto now = files();
    ASSERT_EQ(now.count(name(8)), 1u);
    EXPECT_EQ(now.at(name(3)), "old\n");
    // Three touched files plus the new one: nothing that existed is removed or rewritten.
    EXPECT_EQ(now.size(), 4u);
}

// Each record here is 45 bytes of prefix plus a 13-byte message: 58 formatted, 59 written.
TEST_F(LogFileTest, RotatesWhenTheFilePlusTheNextRecordReachesTheLimit) {
    // A new file starts when the bytes written so far plus the next record's 58 formatted bytes
    // reach the limit. For 117, 59 + 58 = 117, so it rotates after each record. For 118, 117 stays
    // below, so two fit, and 118 + 58 = 176 rotates. 176 also gives two, while 177 admits a third.
    const struct {
        std::uintmax_t limit;
        std::size_t records_per_file;
    } cases[] = {{117, 1}, {118, 2}, {176, 2}, {177, 3}};
    int first_counter = 0;
    for (const auto& c : cases) {
        // With total 0 nothing is removed, so earlier cases' files stay and the counter continues
        // after them: 0–5, 6–8, 9–11, then 12–13.
        add_rotating_file_sink(pattern_, c.limit, 0, true, true, true);
        for (int i = 0; i < 6; ++i) TOVI_LOG(error, "message %04d.", i);
        finish();
        init_logging(true, true, true, warn);  // no-op: the core keeps its attributes
        const auto all = files();
        // Ceiling of 6 / records_per_file: 6, 3, 3 and 2 files.
        std::size_t expected_files = (6 + c.records_per_file - 1) / c.records_per_file;
        for (std::size_t f = 0; f < expected_files; ++f) {
            const auto it = all.find(name(first_counter + static_cast<int>(f)));
            ASSERT_NE(it, all.end()) << "limit " << c.limit;
            const std::size_t in_file = std::min(c.records_per_file, 6 - f * c.records_per_file);
            EXPECT_EQ(it->second.size(), 59 * in_file) << "limit " << c.limit;
        }
        first_counter += static_cast<int>(expected_files);
        EXPECT_EQ(all.size(), static_cast<std::size_t>(first_counter));
    }
}

TEST_F(LogFileTest, RecordLongerThanTheLimitIsWrittenWholeInAFileOfItsOwn) {
    // The first record is 45 + 200 + 1 = 246 bytes, far over 40, yet it lands whole in file 0. The
    // next record starts file 1.
    add_rotating_file_sink(pattern_, 40, 0, true, true, true);
    const std::string big(200, 'x');
    TOVI_LOG(error, "%s", big);
    TOVI_LOG(error, "small");
    finish();
    const auto all = files();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all.at(name(0)).size(), 45 + big.size() + 1);
    EXPECT_EQ(all.at(name(1)).size(), 45 + 5 + 1u);
}

TEST_F(LogFileTest, OldestFilesGoToKeepTheTotalButNeverTheNewOne) {
    // One 59-byte record per file; a total of 120 keeps two finished files.
    add_rotating_file_sink(pattern_, 10, 120, true, true, true);
    // A limit of 10 gives each 59-byte record its own file, 0 to 4. Files 3 and 4 total 118,
    // within 120; adding file 2 would make 177, so files 0 to 2 are removed.
    for (int i = 0; i < 5; ++i) TOVI_LOG(error, "message %04d.", i);
    finish();
    auto all = files();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all.count(name(3)), 1u);
    EXPECT_EQ(all.count(name(4)), 1u);

    // A limit below one file's size still keeps the file just finished.
    init_logging(true, true, true, warn);
    // The new sink continues at 5. When it is finished, files 3 and 4 go, but file 5 stays
    // although its 59 bytes exceed 20.
    add_rotating_file_sink(pattern_, 10, 20, true, true, true);
    TOVI_LOG(error, "message 0005.");
    finish();
    all = files();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.count(name(5)), 1u);
}

TEST_F(LogFileTest, FileThatCannotBeOpenedCostsTheFileOnly) {
    fs::create_directory(dir_ / name(0));  // a directory where the first file should go
    add_rotating_file_sink(pattern_, 5242880, 0, true, true, true);
    // The record is lost on the file, but the call must not throw, because of the suppressor set
    // in SetUp.
    EXPECT_NO_THROW(TOVI_LOG(error, "lost on the file"));
    EXPECT_NO_THROW(TOVI_LOG(error, "kept on the console"));
    finish();
    EXPECT_TRUE(fs::is_directory(dir_ / name(0)));
    // The record that failed on the file still took number 1 on the console.
    EXPECT_NE(console_.str().find("000001 ["), std::string::npos);
    EXPECT_NE(console_.str().find("] [ error] kept on the console\n"), std::string::npos);
}

TEST_F(LogFileTest, EnsureLogDirectory) {
    const std::string nested = (dir_ / "a" / "b" / "Log_%6N.log").string();
    // Returns true when it creates the directory, including the missing parent a.
    EXPECT_TRUE(ensure_log_directory(nested));
    EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));
    // Returns false when the directory already exists.
    EXPECT_FALSE(ensure_log_directory(nested));
    touch("plain");
    // Also returns false when the path exists as a regular file. A directory under that file
    // cannot be made, and that case throws filesystem_error.
    EXPECT_FALSE(ensure_log_directory((dir_ / "plain" / "x_%6N.log").string()));
    EXPECT_THROW(ensure_log_directory((dir_ / "plain" / "sub" / "x_%6N.log").string()),
                 fs::filesystem_error);
}

TEST_F(LogFileTest, SinkOnAnUncreatableDirectoryThrowsOrLosesOnlyTheFile) {
    touch("plain");
    const std::string bad = (dir_ / "plain" / "sub" / "QuordAgentHelper_%6N.log").string();
    // Either call may throw, or the sink may be added and then fail on each record. In both
    // outcomes the console must keep working.
    try {
        ensure_log_directory(bad);
        add_rotating_file_sink(bad, 5242880, 26214400, true, true, true);
    } catch (...) {
    }
    EXPECT_NO_THROW(TOVI_LOG(error, "still on the console"));
    EXPECT_NE(console_.str().find("[ error] still on the console\n"), std::string::npos);
}

}  // namespace
