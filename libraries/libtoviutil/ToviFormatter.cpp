#include "libtoviutil/ToviFormatter.h"

namespace tovi {

// Parsed with every error report on, so a bad format string fails here and not when rendered;
// rendering with too few arguments must not throw, so the mask is cleared afterwards.
ToviFormatter::ToviFormatter(const char* format)
    : format_(std::shared_ptr<boost::format>(new boost::format(format))) {
    format_->exceptions(boost::io::no_error_bits);
}

ToviFormatter::~ToviFormatter() = default;

}  // namespace tovi
