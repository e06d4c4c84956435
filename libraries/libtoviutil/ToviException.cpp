/*
 * A standard exception carrying a message, copied onto the heap by clone, and ordered or compared
 * by dynamic type first, then message.
 */
#include "libtoviutil/ToviException.h"

#include <cstring>
#include <typeinfo>

namespace tovi {

ToviException::ToviException(std::string message) : message_(std::move(message)) {}

ToviException::~ToviException() = default;

const char* ToviException::what() const noexcept { return message_.c_str(); }

ToviException* ToviException::clone() const { return new ToviException(*this); }

bool ToviException::operator<(const ToviException& other) const {
    // Equal types fall through to the message, so this order agrees with operator==.
    const int by_type = std::strcmp(typeid(*this).name(), typeid(other).name());
    return by_type != 0 ? by_type < 0 : message_ < other.message_;
}

bool ToviException::operator==(const ToviException& other) const {
    return typeid(*this) == typeid(other) && message_ == other.message_;
}

}  // namespace tovi
