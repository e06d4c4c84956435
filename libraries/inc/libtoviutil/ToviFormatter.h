// A printf-style context text on the heap, carried from a catch block to the exception
// handler, which takes ownership and always deletes it. The format object is shared so that
// the text can be rendered after the formatter itself is gone.
#pragma once

#include <boost/format.hpp>

#include <memory>

namespace tovi {

class ToviFormatter {
public:
    // Throws boost::io::bad_format_string for a malformed format string.
    explicit ToviFormatter(const char* format);
    virtual ~ToviFormatter();

    ToviFormatter(const ToviFormatter&) = delete;
    ToviFormatter& operator=(const ToviFormatter&) = delete;

    template <typename T>
    ToviFormatter& operator%(const T& value) {
        *format_ % value;
        return *this;
    }

    std::shared_ptr<boost::format> get_format() const { return format_; }

private:
    std::shared_ptr<boost::format> format_;
};

}  // namespace tovi
