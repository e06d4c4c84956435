/*
 * Turns a caught exception, or its absence, into a demangled type name, a kind and a message kept
 * on the handler, and decides whether the caller must rethrow. handle resets that state, names the
 * type, classifies it by dynamic type, then builds the message in describe. A Thrift wire
 * exception's text is read through the Thrift class wrappers, which stay in exceptionInfo. Only
 * memory errors ask for a rethrow, unless suppressRethrow is set.
 */
#include "libtoviutil/ExceptionHandler.h"

#include "libtoviutil/LogUtils.h"

#include <boost/filesystem/exception.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/system/system_error.hpp>
#include <cxxabi.h>
#include <litesql/except.hpp>
#include <thrift/Thrift.h>

#include <cstdlib>
#include <new>
#include <sstream>
#include <typeinfo>

namespace tovi {

using oskel::thrift::exception::ToviThriftExceptionWire;

namespace {

const char* const kMultipleOccurrencesText =
    "Error processing the command line because multiple occurances of the same option was "
    "provided.";

// __cxa_demangle returns malloc'd text, so it is released with free; any failure gives null and
// thus an empty result, and status is not read.
std::string demangled(const char* mangled) {
    int status = 0;
    char* text = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    if (text == nullptr) return {};
    std::string out(text);
    std::free(text);
    return out;
}

std::string wire_message(const ToviThriftExceptionWire& wire,
                         std::shared_ptr<ExceptionInfoWrapper>& info_out) {
    // Only read through the wrappers; the exception itself is never changed.
    auto* target = const_cast<ToviThriftExceptionWire*>(&wire);
    ToviThriftExceptionWireWrapper outer(target);
    // An unset info yields only the separator, "::".
    if (!*outer.info.isSet) return "::";
    info_out = std::make_shared<ExceptionInfoWrapper>(&target->info, ThriftClassWrapperParentInfo());
    const ExceptionInfoWrapper& info = *info_out;
    // Example: type name "E" with message "m" and no tovi part gives "E::m".
    std::string text = *info.all.wrapper.typeName.value + "::";
    if (*info.tovi.isSet) {
        const ExceptionInfoToviWrapper& t = info.tovi.wrapper;
        // The fifth member comes before the fourth.
        text += *t.text1.value + ", " + boost::lexical_cast<std::string>(*t.number.value) + ", " +
                *t.text2.value + ", " + *t.text4.value + ", " + *t.text3.value;
    } else {
        text += *info.all.wrapper.message.value;
    }
    return text;
}

}  // namespace

// Falls back to the input when demangling fails. Example: the type name "N4tovi13ToviExceptionE"
// becomes "tovi::ToviException"; a name that does not demangle but starts with an underscore is
// tried once more without it.
std::string demangleTypeName(const std::string& name) {
    std::string result = name;
    if (name.empty()) return result;
    std::string text = demangled(name.c_str());
    if (text.empty() && name[0] == '_') text = demangled(name.c_str() + 1);
    if (!text.empty()) result = text;
    return result;
}

ExceptionHandler::ExceptionHandler() = default;
ExceptionHandler::~ExceptionHandler() = default;

// Each derived type is tested before its base: filesystem_error is a system_error,
// multiple_occurrences is a program_options::error, and generated Thrift exceptions are
// TExceptions. Anything unmatched is a plain standard exception.
void ExceptionHandler::classify(const std::exception& e) {
    if (dynamic_cast<const ToviUtilMemoryAllocationError*>(&e)) {
        kind = kMemoryAllocationError;
    } else if (const auto* tovi = dynamic_cast<const ToviException*>(&e)) {
        kind = kToviException;
        ToviException* copy = tovi->clone();  // a failing clone reaches the caller
        try {
            toviException.reset(copy);  // deletes copy if it cannot keep it
        } catch (...) {
        }
    } else if (dynamic_cast<const ToviThriftExceptionWire*>(&e)) {
        kind = kThriftExceptionWire;
    } else if (dynamic_cast<const apache::thrift::TException*>(&e)) {
        kind = kThriftException;
    } else if (dynamic_cast<const litesql::Except*>(&e)) {
        kind = kLiteSqlException;
    } else if (dynamic_cast<const boost::filesystem::filesystem_error*>(&e)) {
        kind = kFilesystemError;
    } else if (dynamic_cast<const boost::system::system_error*>(&e)) {
        kind = kSystemError;
    } else if (dynamic_cast<const boost::program_options::multiple_occurrences*>(&e)) {
        kind = kMultipleOccurrences;
    } else if (dynamic_cast<const boost::program_options::error*>(&e)) {
        kind = kProgramOptionsError;
    } else if (dynamic_cast<const std::bad_alloc*>(&e)) {
        kind = kBadAlloc;
    } else {
        kind = kStandardException;
    }
}

// Relies on kind having been set by classify for this same e, which is what makes the static_cast
// to the wire type valid; the remaining kinds use what().
void ExceptionHandler::describe(const std::exception& e) {
    switch (kind) {
        case kThriftExceptionWire:
            message = wire_message(static_cast<const ToviThriftExceptionWire&>(e), exceptionInfo);
            break;
        case kThriftException:
            message = std::string("TException") + ": " + e.what();
            break;
        case kLiteSqlException: {
            std::ostringstream text;
            text << dynamic_cast<const litesql::Except&>(e);
            message = text.str();
            break;
        }
        case kMultipleOccurrences:
            message = kMultipleOccurrencesText;
            break;
        default:
            message = e.what();
            break;
    }
}

// A null e is reported as "Unknown" with kind kUnknownException, so it never asks for a rethrow.
bool ExceptionHandler::handle(const std::exception* e, const std::string& context) {
    kind = kUnknownException;
    typeName.clear();
    message.clear();
    toviException.reset();
    exceptionInfo.reset();

    if (e == nullptr) {
        typeName = "Unknown";
        message = "Unknown exception!";
    } else {
        bool named = true;
        // If naming fails, for instance for lack of memory, kind stays kUnknownException and no
        // classification is tried.
        try {
            typeName = demangleTypeName(typeid(*e).name());
        } catch (...) {
            named = false;
            message = "Unknown exception!";
        }
        if (named) {
            classify(*e);
            if (kind == kMemoryAllocationError) {
                message = e->what();
            } else {
                // A failure while building the message is swallowed: the message keeps what it
                // held, possibly empty, and the rethrow decision is unaffected.
                try {
                    describe(*e);
                } catch (...) {
                }
            }
        }
    }
    // Example: std::bad_alloc gives true unless suppressRethrow is set; a ToviException always
    // gives false.
    const bool rethrow = (kind == kMemoryAllocationError || kind == kBadAlloc) && !suppressRethrow;
    return resolveRethrow(rethrow, e, context);
}

// Ownership is taken at once, so context is deleted on every path, including a throw while
// rendering. A null context gives an empty context text.
bool ExceptionHandler::handle(const std::exception* e, ToviFormatter* context) {
    std::unique_ptr<ToviFormatter> owned(context);
    std::string text;
    if (owned) {
        std::shared_ptr<boost::format> format = owned->get_format();
        text = format->str();
    }
    return handle(e, text);
}

bool ExceptionHandler::resolveRethrow(bool rethrow, const std::exception*, const std::string&) {
    return rethrow;
}

// Logs "context typeName: message" after the base has filled those fields; a logging failure is
// swallowed so the base's decision is still returned.
bool ExceptionHandlerLog::handle(const std::exception* e, const std::string& context) {
    const bool result = ExceptionHandler::handle(e, context);
    try {
        TOVI_LOG(tovi::log::error, "%s %s: %s", context, typeName, message);
    } catch (...) {
    }
    return result;
}

}  // namespace tovi
