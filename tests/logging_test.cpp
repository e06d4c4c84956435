// The console sink, the record line and the filter, seen through std::clog.
#include "libtoviutil/LogUtils.h"

#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/core/null_deleter.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <gtest/gtest.h>

#include <ctime>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace tovi::log;

// Takes std::clog's output for the life of the object.
class ClogCapture {
public:
    // captured_ is declared before saved_, so it is already constructed when this initializer
    // takes its buffer.
    ClogCapture() : saved_(std::clog.rdbuf(captured_.rdbuf())) {}
    // Restoring the buffer keeps std::clog from writing into the destroyed stringstream after the
    // test.
    ~ClogCapture() { std::clog.rdbuf(saved_); }
    std::string text() const { return captured_.str(); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(captured_.str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::stringstream captured_;
    std::streambuf* saved_;
};

// timegm reads the fields as UTC, unlike mktime, so the result compares directly with std::time.
// Any fractional digits after the seconds are left unread.
std::time_t utc_seconds(const std::string& stamp) {
    std::tm tm{};
    std::istringstream in(stamp);
    in >> std::get_time(&tm, "%Y.%m.%d %H:%M:%S");
    return timegm(&tm);
}

TEST(LogLine, FirstRecordIsByteExactWithUtcStamp) {
    ClogCapture clog;
    init_logging(true, true, true, warn);
    const std::time_t before = std::time(nullptr);
    TOVI_LOG(error, "quordAgentHelper: missing the required rendezvous socket path argument.");
    const std::time_t after = std::time(nullptr);

    // The whole captured text must be one line: number 000001, a stamp with six fractional digits,
    // the padded severity, and the message with a single line feed.
    const std::regex line(
        R"(000001 \[(\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2})\.\d{6}\] \[ error\] )"
        R"(quordAgentHelper: missing the required rendezvous socket path argument\.\n)");
    std::smatch match;
    const std::string text = clog.text();
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    const std::time_t stamp = utc_seconds(match[1]);
    // The parsed stamp keeps only whole seconds, so one second of slack on each side covers a
    // record that falls across a second boundary.
    EXPECT_GE(stamp, before - 1);
    EXPECT_LE(stamp, after + 1);
}

TEST(LogLine, NumbersRunInOrderAndSeveritiesArePadded) {
    ClogCapture clog;
    init_logging(true, true, true, trace);
    TOVI_LOG(warn, "a");
    TOVI_LOG(error, "errno=%d", 13);
    TOVI_LOG(fatal, "%s-%s", "x", std::string("y"));
    TOVI_LOG(norm, "n");
    const auto lines = clog.lines();
    ASSERT_EQ(lines.size(), 4u);
    const char* expected[][2] = {{"000001", "[  warn] a"},
                                 {"000002", "[ error] errno=13"},
                                 {"000003", "[ fatal] x-y"},
                                 {"000004", "[  norm] n"}};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].substr(0, 6), expected[i][0]);
        // Offset 36 skips "000001 [" (8 characters), the 26-character stamp and "] " (2), leaving
        // the severity field right-aligned to width 6.
        EXPECT_EQ(lines[i].substr(36), expected[i][1]) << lines[i];
    }
}

TEST(LogFilter, FilteredRecordTakesNoNumberAndEvaluatesNothing) {
    ClogCapture clog;
    init_logging(true, true, true, warn);
    int evaluated = 0;
    auto count = [&evaluated] { return ++evaluated; };
    // Filtered by the warn minimum, so the arguments, count() included, must not even be
    // evaluated.
    TOVI_LOG(norm, "never %d", count());
    TOVI_LOG(debug, "never %d", count());
    TOVI_LOG(error, "kept %d", 7);
    EXPECT_EQ(evaluated, 0);
    const auto lines = clog.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The two filtered records used up no numbers, so the kept one is 1.
    EXPECT_EQ(lines[0].substr(0, 7), "000001 ");
    EXPECT_EQ(lines[0].substr(36), "[ error] kept 7");
}

TEST(LogSetup, SecondInitChangesNothing) {
    ClogCapture clog;
    init_logging(true, true, true, warn);
    // These flags and the trace minimum would give the plain format and let norm through if they
    // were applied; one detailed line proves they were ignored.
    init_logging(false, false, false, trace);
    TOVI_LOG(norm, "filtered still");
    TOVI_LOG(error, "once");
    const auto lines = clog.lines();
    ASSERT_EQ(lines.size(), 1u);  // one console sink, detailed format, warn filter
    EXPECT_EQ(lines[0].substr(36), "[ error] once");
}

TEST(LogSetup, SetMinSeverityReturnsThePreviousMinimum) {
    init_logging(true, true, true, warn);
    // Each call returns the minimum in force before it: first warn, then the error it had set.
    EXPECT_EQ(set_min_severity(error), warn);
    EXPECT_EQ(set_min_severity(trace), error);
}

TEST(LogSeverity, PrintedNamesAndNumbers) {
    const struct {
        int value;
        const char* printed;
    } cases[] = {{0, " trace"}, {1, " debug"}, {2, "  norm"}, {3, "  warn"}, {4, " error"},
                 {5, " fatal"}, {6, "     6"}, {7, "     7"}, {-1, "    -1"}, {100000, "100000"}};
    // Values outside the named range print as plain numbers padded to the same width; 100000
    // already fills all six places.
    for (const auto& c : cases) {
        std::ostringstream out;
        out << std::setw(6) << static_cast<SeverityLevel>(c.value);
        EXPECT_EQ(out.str(), c.printed) << c.value;
    }
}

TEST(LogSeverity, OutOfRangeValuesAreFilteredAsSignedNumbers) {
    ClogCapture clog;
    init_logging(true, true, true, warn);
    // 7 passes the warn minimum (7 ≥ 3), so unknown values above the named range are kept.
    TOVI_LOG(static_cast<SeverityLevel>(7), "seven");
    set_min_severity(trace);
    // Compared as signed numbers, -1 and the most negative int are below trace (0) and are
    // filtered out; compared as unsigned they would pass.
    TOVI_LOG(static_cast<SeverityLevel>(-1), "negative");
    // Written as a subtraction because 2147483648 does not fit in int, so a plain negated literal
    // would not have type int.
    TOVI_LOG(static_cast<SeverityLevel>(-2147483647 - 1), "most negative");
    const auto lines = clog.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(36), "[     7] seven");
}

TEST(LogFormat, PlainFormatIsTheBareMessageWithOneLineFeed) {
    ClogCapture clog;
    init_logging(false, false, true, warn);
    TOVI_LOG(error, "bare");
    // A message that already ends in a line feed gets no second one.
    TOVI_LOG(error, "ends in a line feed\n");
    EXPECT_EQ(clog.text(), "bare\nends in a line feed\n");
}

TEST(LogFormat, UtcStampMissingLeavesTheBracketsEmpty) {
    ClogCapture clog;
    init_logging(true, false, true, warn);
    std::stringstream extra;
    auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
    // null_deleter keeps the shared_ptr from deleting a stream that lives on the stack.
    backend->add_stream(boost::shared_ptr<std::ostream>(&extra, boost::null_deleter()));
    auto sink = boost::make_shared<
        boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>>(backend);
    // Asks for the detailed line with the UTC stamp, which the records here do not carry.
    sink->set_formatter(make_record_formatter(true, true));
    boost::log::core::get()->add_sink(sink);
    TOVI_LOG(error, "no utc");
    EXPECT_EQ(extra.str(), "000001 [] [ error] no utc\n");
    // The console sink uses the local stamp, which exists.
    EXPECT_TRUE(std::regex_match(clog.text(),
                                 std::regex(R"(000001 \[\d{4}\.\d\d\.\d\d [\d:]{8}\.\d{6}\] )"
                                            R"(\[ error\] no utc\n)")));
}

// A backend that fails on demand, as a full disk or a closed stream would.
class FailingBackend : public boost::log::sinks::basic_formatted_sink_backend<char> {
public:
    // failures points at the test's counter, which must outlive the sink.
    explicit FailingBackend(int* failures) : failures_(failures) {}
    void consume(const boost::log::record_view&, const string_type& text) {
        // Only texts containing "fail" throw, so the test chooses which record is lost.
        if (text.find("fail") != string_type::npos) {
            ++*failures_;
            throw std::runtime_error("sink failure");
        }
    }

private:
    int* failures_;
};

TEST(LogFailures, SinkThatThrowsLosesTheRecordOnly) {
    ClogCapture clog;
    init_logging(true, true, true, warn);
    // The suppressor keeps the backend's exception from reaching the caller of TOVI_LOG.
    boost::log::core::get()->set_exception_handler(boost::log::make_exception_suppressor());
    int failures = 0;
    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<FailingBackend>>(
        boost::make_shared<FailingBackend>(&failures));
    sink->set_formatter(make_record_formatter(true, true));
    boost::log::core::get()->add_sink(sink);

    EXPECT_NO_THROW(TOVI_LOG(error, "please fail"));
    EXPECT_NO_THROW(TOVI_LOG(error, "next"));
    EXPECT_EQ(failures, 1);
    const auto lines = clog.lines();
    ASSERT_EQ(lines.size(), 2u);  // the console sink ran first and kept both
    // The lost record still took number 1, so the next one is 000002.
    EXPECT_EQ(lines[1].substr(0, 6), "000002");
}

TEST(LogThreads, LinesFromManyThreadsNeverInterleave) {
    ClogCapture clog;
    init_logging(true, true, true, warn);
    // 4 threads × 200 records make 800 lines.
    constexpr int kThreads = 4, kRecords = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRecords; ++i) TOVI_LOG(error, "thread %d record %d end", t, i);
        });
    }
    for (auto& t : threads) t.join();
    const auto lines = clog.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
    const std::regex line(R"(\d{6} \[[^\]]+\] \[ error\] thread \d record \d+ end)");
    // Each line must match in full, so two records mixed into one line would break the number, the
    // brackets or the "end" suffix.
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, line)) << l;
}

}  // namespace
