// The utility library's exception family. None of these is thrown by this program; they exist
// so that handlers can recognise them by run-time type.
#pragma once

#include <boost/operators.hpp>

#include <exception>
#include <string>

namespace tovi {

class ToviEmptyBase {};

// Mixed into a concrete error class E (with E itself as the argument); adds no storage.
template <typename E>
class SingleErrorToviExceptionThrower : ToviEmptyBase {
public:
    template <typename... Args>
    [[noreturn]] static void throwError(Args&&... args) {
        throw E(std::forward<Args>(args)...);
    }
};

class ToviException : public std::exception, public boost::totally_ordered<ToviException> {
public:
    explicit ToviException(std::string message = std::string());
    ~ToviException() override;

    const char* what() const noexcept override;
    // A heap copy of the same dynamic type; the caller owns it.
    virtual ToviException* clone() const;

    // Ordered by dynamic type name, then by message.
    bool operator<(const ToviException& other) const;
    bool operator==(const ToviException& other) const;

private:
    std::string message_;
};

class UtilException : public ToviException {
public:
    using ToviException::ToviException;
    UtilException* clone() const override { return new UtilException(*this); }
};

class ToviUtilMemoryAllocationError
    : public UtilException,
      public SingleErrorToviExceptionThrower<ToviUtilMemoryAllocationError> {
public:
    explicit ToviUtilMemoryAllocationError(std::string message = "Memory allocation failed.")
        : UtilException(std::move(message)) {}
    ToviUtilMemoryAllocationError* clone() const override {
        return new ToviUtilMemoryAllocationError(*this);
    }
};

}  // namespace tovi
