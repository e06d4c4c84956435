// The rotating log file: Boost.Log's text-file backend and its file collector, with the
// collector's target directory equal to the directory the files are written in, so a finished
// file keeps its name and place and only the total size is policed.
#include "libtoviutil/LogUtils.h"

#include <boost/filesystem.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>

#include <limits>

namespace tovi {
namespace log {

namespace fs = boost::filesystem;
namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;

namespace {
fs::path log_directory_of(const std::string& file_pattern) {
    return fs::path(file_pattern).parent_path();
}
}  // namespace

bool ensure_log_directory(const std::string& file_pattern) {
    const fs::path directory = log_directory_of(file_pattern);
    boost::system::error_code ec;
    fs::status(directory, ec);
    if (ec && ec.value() != ENOENT && ec.value() != ENOTDIR) {
        throw fs::filesystem_error("cannot query the log directory", directory, ec);
    }
    if (!ec) return false;  // something exists there; leave it as it is
    fs::create_directories(directory);
    return true;
}

void add_rotating_file_sink(const std::string& file_pattern, std::uintmax_t rotation_size,
                            std::uintmax_t max_total_size, bool detailed_format,
                            bool utc_time_stamps, bool auto_flush) {
    using file_sink = sinks::synchronous_sink<sinks::text_file_backend>;
    constexpr std::uintmax_t kUnlimited = std::numeric_limits<std::uintmax_t>::max();

    auto formatter = make_record_formatter(detailed_format, utc_time_stamps);
    auto backend = boost::make_shared<sinks::text_file_backend>(
        keywords::file_name = file_pattern,
        keywords::open_mode = std::ios_base::out | std::ios_base::trunc,
        keywords::rotation_size = rotation_size,
        keywords::auto_newline_mode = sinks::auto_newline_mode::insert_if_missing,
        keywords::auto_flush = auto_flush, keywords::enable_final_rotation = true);
    auto sink = boost::make_shared<file_sink>(backend);
    sink->set_formatter(formatter);

    const fs::path directory = log_directory_of(file_pattern);
    sink->locked_backend()->set_file_collector(sinks::file::make_collector(
        keywords::target = directory,
        keywords::max_size = max_total_size != 0 ? max_total_size : kUnlimited,
        keywords::min_free_space = 0, keywords::max_files = kUnlimited));
    sink->locked_backend()->scan_for_files();

    boost::log::core::get()->add_sink(sink);
}

}  // namespace log
}  // namespace tovi
