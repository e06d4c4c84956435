// Turns a caught exception into one uniform description (kind, demangled type name, message)
// by run-time type tests on the caught object, never by rethrowing it. Used inside catch
// blocks: pass the caught std::exception, or nullptr from a catch-all, with a context text.
#pragma once

#include "libtoviutil/ThriftClassWrappers.h"
#include "libtoviutil/ToviException.h"
#include "libtoviutil/ToviFormatter.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace tovi {

// The name of a type as the platform mangles it, made readable; unchanged if that fails.
std::string demangleTypeName(const std::string& name);

class ExceptionHandler {
public:
    // Tested in this order; the first that matches decides.
    enum ExceptionKind : int32_t {
        kNotHandled = 0,
        kMemoryAllocationError = 1,
        kToviException = 2,
        kThriftExceptionWire = 3,
        kThriftException = 4,
        kLiteSqlException = 5,
        kFilesystemError = 6,
        kSystemError = 7,
        kMultipleOccurrences = 8,
        kProgramOptionsError = 9,
        kBadAlloc = 10,
        kStandardException = 11,
        kUnknownException = 12,
    };

    ExceptionHandler();
    virtual ~ExceptionHandler();

    void setSuppressRethrow(bool suppress) { suppressRethrow = suppress; }

    // Classifies e and records the result; true when the caller should rethrow.
    virtual bool handle(const std::exception* e, const std::string& context);
    // Takes ownership of context (already fed its arguments) and always deletes it.
    bool handle(const std::exception* e, ToviFormatter* context);
    // The last word on rethrowing.
    virtual bool resolveRethrow(bool rethrow, const std::exception* e, const std::string& context);

    int32_t getKind() const { return kind; }
    const std::string& getTypeName() const { return typeName; }
    const std::string& getMessage() const { return message; }
    const std::shared_ptr<ToviException>& getToviException() const { return toviException; }
    // Valid only while the handled wire exception lives.
    const std::shared_ptr<ExceptionInfoWrapper>& getExceptionInfo() const { return exceptionInfo; }

protected:
    int32_t kind = kNotHandled;
    std::string typeName;
    std::string message;
    bool suppressRethrow = false;
    std::shared_ptr<ToviException> toviException;
    std::shared_ptr<ExceptionInfoWrapper> exceptionInfo;

private:
    void classify(const std::exception& e);
    void describe(const std::exception& e);
};

// The same, and one log record "<context> <type name>: <message>" at severity error.
class ExceptionHandlerLog : public ExceptionHandler {
public:
    using ExceptionHandler::handle;
    bool handle(const std::exception* e, const std::string& context) override;
};

}  // namespace tovi
