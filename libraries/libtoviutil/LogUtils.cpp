/*
 * Sets up Boost.Log once per process: a console sink on std::clog, a record formatter also used by
 * the file sink, the common attributes with an optional UTC time stamp, and a severity filter on
 * the core. The setup state and the current minimum level live in globals guarded by g_setup_mutex
 * during init_logging.
 */
#include "libtoviutil/LogUtils.h"

#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <mutex>

namespace tovi {
namespace log {

namespace logging = boost::log;
namespace expr = boost::log::expressions;
namespace sinks = boost::log::sinks;

const std::string kTimeStampUtcName = "TimeStampUtc";

namespace {

// Indexed by the level's numeric value, so the order must follow the enum.
const char* const kSeverityNames[] = {"trace", "debug", "norm", "warn", "error", "fatal"};
constexpr std::uint32_t kSeverityCount = sizeof(kSeverityNames) / sizeof(kSeverityNames[0]);

std::mutex g_setup_mutex;
bool g_setup_done = false;
SeverityLevel g_min_severity = debug;
std::size_t g_severity_width = 0;

// Computed on first use: the longest name has five letters, so the width is 6.
std::size_t severity_field_width() {
    if (g_severity_width == 0) {
        std::size_t longest = 0;
        for (const char* name : kSeverityNames) longest = std::max(longest, std::strlen(name));
        g_severity_width = longest + 1;
    }
    return g_severity_width;
}

}  // namespace

// Values outside the table print as a signed number; a negative level becomes a large unsigned
// value here, so -1 prints "-1".
std::ostream& operator<<(std::ostream& os, SeverityLevel level) {
    const auto as_unsigned = static_cast<std::uint32_t>(level);
    if (as_unsigned < kSeverityCount) {
        os << kSeverityNames[as_unsigned];
    } else {
        os << static_cast<std::int32_t>(level);
    }
    return os;
}

boost::log::formatter make_record_formatter(bool detailed_format, bool utc_time_stamps) {
    if (!detailed_format) {
        return expr::stream << expr::smessage;
    }
    const std::string& stamp_name = utc_time_stamps ? kTimeStampUtcName : std::string("TimeStamp");
    const auto width = static_cast<int>(severity_field_width());
    // The fill goes back to a space after the line number: it sticks until it is set again.
    return expr::stream << std::setw(6) << std::setfill('0')
                        << expr::attr<unsigned int>("LineID") << std::setfill(' ') << " ["
                        << expr::format_date_time<boost::posix_time::ptime>(
                               stamp_name, "%Y.%m.%d %H:%M:%S.%f")
                        << "] [" << std::setw(width) << expr::attr<SeverityLevel>("Severity")
                        << "] " << expr::smessage;
}

void add_console_sink(bool detailed_format, bool utc_time_stamps, bool auto_flush) {
    auto formatter = make_record_formatter(detailed_format, utc_time_stamps);
    auto backend = boost::make_shared<sinks::text_ostream_backend>();
    // std::clog is never ours to close.
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
    backend->set_auto_newline_mode(sinks::auto_newline_mode::insert_if_missing);
    backend->auto_flush(auto_flush);
    auto sink = boost::make_shared<sinks::synchronous_sink<sinks::text_ostream_backend>>(backend);
    sink->set_formatter(formatter);
    logging::core::get()->add_sink(sink);
}

SeverityLevel set_min_severity(SeverityLevel level) {
    // Replaces any earlier filter. Records without a Severity of this type are dropped; example:
    // with level warn, error passes and norm does not.
    logging::core::get()->set_filter([level](const logging::attribute_value_set& values) {
        auto found = values.find("Severity");
        if (found == values.end()) return false;
        auto severity = found->second.extract<SeverityLevel>();
        return severity && static_cast<std::int32_t>(*severity) >= static_cast<std::int32_t>(level);
    });
    // Returns the level last set, debug before any call.
    const SeverityLevel previous = g_min_severity;
    g_min_severity = level;
    return previous;
}

void init_logging(bool detailed_format, bool utc_time_stamps, bool auto_flush,
                  SeverityLevel min_severity) {
    // Only the first call configures anything; later calls return at once, whatever their
    // arguments.
    std::lock_guard<std::mutex> lock(g_setup_mutex);
    if (g_setup_done) return;
    add_console_sink(detailed_format, utc_time_stamps, auto_flush);
    if (utc_time_stamps) {
        // add_global_attribute keeps an attribute that is already registered under the name.
        logging::core::get()->add_global_attribute(kTimeStampUtcName,
                                                   logging::attributes::utc_clock());
    }
    logging::add_common_attributes();
    set_min_severity(min_severity);
    g_setup_done = true;
}

// Error reporting is switched off before parsing, so neither a malformed format string nor too few
// arguments throws, unlike ToviFormatter.
boost::format make_log_format(const char* format) {
    boost::format f("");
    f.exceptions(boost::io::no_error_bits);
    f.parse(format);
    return f;
}

}  // namespace log
}  // namespace tovi
