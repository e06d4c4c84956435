// The logging facade: one process-wide severity logger, one record line format, a console
// sink on standard error and a rotating file sink. Everything is Boost.Log; this header fixes
// which of its pieces are used and how.
//
// Log through TOVI_LOG so that a record below the minimum severity costs a filter lookup only:
// the format object and its arguments are evaluated after the core accepted the record.
#pragma once

#include <boost/format.hpp>
#include <boost/log/expressions/formatter.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

namespace tovi {
namespace log {

enum SeverityLevel : std::int32_t { trace = 0, debug = 1, norm = 2, warn = 3, error = 4, fatal = 5 };

// Names for 0..5; anything else prints as its signed number. Width and fill of the stream apply.
std::ostream& operator<<(std::ostream& os, SeverityLevel level);

BOOST_LOG_INLINE_GLOBAL_LOGGER_DEFAULT(global_logger,
                                       boost::log::sources::severity_logger_mt<SeverityLevel>)

// Name of the UTC time-stamp attribute registered by init_logging(utc_time_stamps = true).
extern const std::string kTimeStampUtcName;

// One-time set-up of the core: console sink, attributes and minimum-severity filter.
// Later calls change nothing, whatever their arguments.
void init_logging(bool detailed_format, bool utc_time_stamps, bool auto_flush,
                  SeverityLevel min_severity);

void add_console_sink(bool detailed_format, bool utc_time_stamps, bool auto_flush);

boost::log::formatter make_record_formatter(bool detailed_format, bool utc_time_stamps);

// Installs the core filter "Severity >= level"; returns the previous minimum.
SeverityLevel set_min_severity(SeverityLevel level);

// A printf-style format object that never throws a formatting error.
boost::format make_log_format(const char* format);

// Creates the parent directory of file_pattern with its missing parents. True when it created
// it, false when something already existed there. Throws boost::filesystem::filesystem_error.
bool ensure_log_directory(const std::string& file_pattern);

// Adds a sink writing the record lines into files named by file_pattern (with a %N counter),
// rotating at rotation_size bytes and deleting the oldest files beyond max_total_size bytes
// (0: no limit). Throws on failure, before the sink is added.
void add_rotating_file_sink(const std::string& file_pattern, std::uintmax_t rotation_size,
                            std::uintmax_t max_total_size, bool detailed_format,
                            bool utc_time_stamps, bool auto_flush);

namespace detail {
inline boost::format& feed(boost::format& f) { return f; }
template <typename T, typename... Rest>
boost::format& feed(boost::format& f, T&& value, Rest&&... rest) {
    f % std::forward<T>(value);
    return feed(f, std::forward<Rest>(rest)...);
}
template <typename... Args>
boost::format format_message(const char* format, Args&&... args) {
    boost::format f = make_log_format(format);
    feed(f, std::forward<Args>(args)...);
    return f;
}
}  // namespace detail

}  // namespace log
}  // namespace tovi

// TOVI_LOG(severity, "format %s", args...): one record on the global logger. The arguments are
// evaluated only when the record passes the filter.
#define TOVI_LOG(severity, ...)                                              \
    BOOST_LOG_SEV(::tovi::log::global_logger::get(), (severity))             \
        << ::tovi::log::detail::format_message(__VA_ARGS__)
