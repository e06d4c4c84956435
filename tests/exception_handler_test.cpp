// Exception types, the handler's classification and messages, its log line, and the wrappers.
#include "libtoviutil/ExceptionHandler.h"
#include "log_capture.h"

#include <boost/filesystem.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/program_options/errors.hpp>
#include <gtest/gtest.h>
#include <litesql/except.hpp>
#include <thrift/transport/TTransportException.h>

#include <functional>
#include <memory>
#include <new>
#include <stdexcept>

namespace {

using namespace tovi;
using oskel::thrift::exception::ExceptionInfoAll;
using oskel::thrift::exception::ExceptionInfoTovi;
using oskel::thrift::exception::ToviThriftExceptionWire;
using Kind = ExceptionHandler::ExceptionKind;

// Derives from std::bad_alloc without overriding what(), so its row below expects kBadAlloc with
// the base's "std::bad_alloc" text but the derived demangled type name.
struct DerivedBadAlloc : std::bad_alloc {};

// Runs thrower inside a catch the way callers do, and hands the caught object to handler.
bool handle_thrown(ExceptionHandler& handler, const std::function<void()>& thrower,
                   const std::string& context = "ctx") {
    // Mirrors a caller's catch: any std::exception reaches handle by address, and anything else
    // reaches it as nullptr, which the handler must classify as unknown.
    try {
        thrower();
    } catch (const std::exception& e) {
        return handler.handle(&e, context);
    } catch (...) {
        return handler.handle(nullptr, context);
    }
    // Reached only when thrower returns normally; the test is marked failed and false is returned
    // so the caller's later checks still run.
    ADD_FAILURE() << "nothing was thrown";
    return false;
}

// Each row lists a more specific type ahead of its bases; for example
// ToviUtilMemoryAllocationError is also a UtilException, yet it must come out as
// kMemoryAllocationError, not kToviException.
TEST(ExceptionHandler, ClassifiesEveryKindInOrder) {
    // One row per kind: the thrower, then the expected kind, demangled type name, message and the
    // rethrow result when suppression is off.
    const struct {
        const char* what;
        std::function<void()> thrower;
        int kind;
        const char* type_name;
        const char* message;
        bool rethrow;
    } rows[] = {
        {"memory allocation error", [] { throw ToviUtilMemoryAllocationError("no memory"); },
         Kind::kMemoryAllocationError, "tovi::ToviUtilMemoryAllocationError", "no memory", true},
        {"other tovi exception", [] { throw UtilException("util failed"); }, Kind::kToviException,
         "tovi::UtilException", "util failed", false},
        {"wire exception", [] { throw ToviThriftExceptionWire(); }, Kind::kThriftExceptionWire,
         "tovi::oskel::thrift::exception::ToviThriftExceptionWire", "::", false},
        {"thrift transport end of file",
         [] {
             // Thrift's own exception builds its what() from the transport type, so the expected
             // text is the full "TException: TTransportException: End of file" string.
             throw apache::thrift::transport::TTransportException(
                 apache::thrift::transport::TTransportException::END_OF_FILE);
         },
         Kind::kThriftException, "apache::thrift::transport::TTransportException",
         "TException: TTransportException: End of file", false},
        {"litesql", [] { throw litesql::Except("database gone"); }, Kind::kLiteSqlException,
         "litesql::Except", "database gone", false},
        {"filesystem",
         [] {
             // Boost joins the caller's text, the error code's message and the quoted path, giving
             // "cannot: No such file or directory: \"/x\"".
             throw boost::filesystem::filesystem_error(
                 "cannot", boost::filesystem::path("/x"),
                 boost::system::error_code(ENOENT, boost::system::generic_category()));
         },
         Kind::kFilesystemError, "boost::filesystem::filesystem_error",
         "cannot: No such file or directory: \"/x\"", false},
        {"system",
         [] {
             // The what() text here is the given prefix, then ": ", then the category's message
             // for the code.
             throw boost::system::system_error(
                 boost::system::error_code(EACCES, boost::system::generic_category()), "open");
         },
         Kind::kSystemError, "boost::system::system_error", "open: Permission denied", false},
        {"multiple occurrences", [] { throw boost::program_options::multiple_occurrences(); },
         Kind::kMultipleOccurrences, "boost::program_options::multiple_occurrences",
         "Error processing the command line because multiple occurances of the same option was "
         "provided.",
         false},
        {"other program options error",
         [] { throw boost::program_options::unknown_option("--zap"); },
         Kind::kProgramOptionsError, "boost::program_options::unknown_option",
         "unrecognised option '--zap'", false},
        {"bad_alloc", [] { throw std::bad_alloc(); }, Kind::kBadAlloc, "std::bad_alloc",
         "std::bad_alloc", true},
        {"derived from bad_alloc", [] { throw DerivedBadAlloc(); }, Kind::kBadAlloc,
         "(anonymous namespace)::DerivedBadAlloc", "std::bad_alloc", true},
        {"other std::exception", [] { throw std::runtime_error("boom"); },
         Kind::kStandardException, "std::runtime_error", "boom", false},
        {"not a std::exception", [] { throw 42; }, Kind::kUnknownException, "Unknown",
         "Unknown exception!", false},
    };
    // Every row runs twice, once with suppression off and once with it on, each on a fresh handler
    // so no state carries over.
    for (const auto& row : rows) {
        for (bool suppress : {false, true}) {
            ExceptionHandler handler;
            handler.setSuppressRethrow(suppress);
            // Only the two memory rows expect true, and only while suppression is off; with
            // suppression on every row must return false.
            const bool rethrow = handle_thrown(handler, row.thrower);
            EXPECT_EQ(handler.getKind(), row.kind) << row.what;
            EXPECT_EQ(handler.getTypeName(), row.type_name) << row.what;
            EXPECT_EQ(handler.getMessage(), row.message) << row.what;
            EXPECT_EQ(rethrow, row.rethrow && !suppress) << row.what << " suppress " << suppress;
            // Only kind 2 keeps a copy; it has the same dynamic type.
            EXPECT_EQ(handler.getToviException() != nullptr, row.kind == Kind::kToviException)
                << row.what;
        }
    }
}

// A second handle call on the same handler must drop the copy kept by the first, so a stale tovi
// exception never survives into an unrelated result.
TEST(ExceptionHandler, KeepsACopyOfTheSameDynamicTypeAndForgetsItOnTheNextCall) {
    ExceptionHandler handler;
    handle_thrown(handler, [] { throw UtilException("first"); });
    ASSERT_NE(handler.getToviException(), nullptr);
    // The copy is checked by dynamic_cast, which shows the handler kept the thrown UtilException
    // type rather than slicing it to its base.
    EXPECT_NE(dynamic_cast<UtilException*>(handler.getToviException().get()), nullptr);
    EXPECT_STREQ(handler.getToviException()->what(), "first");
    handle_thrown(handler, [] { throw std::runtime_error("second"); });
    EXPECT_EQ(handler.getToviException(), nullptr);
    EXPECT_EQ(handler.getKind(), Kind::kStandardException);
    EXPECT_EQ(handler.getMessage(), "second");
}

// Builds a wire exception with each isset flag chosen separately from the values, so a test can
// fill fields while leaving their flags false.
ToviThriftExceptionWire wire_with(bool info, bool all, bool tovi, const std::string& type_name,
                                  const std::string& message, int number,
                                  const std::string texts[4]) {
    ToviThriftExceptionWire w;
    w.__isset.info = info;
    w.info.__isset.all = all;
    w.info.all.typeName = type_name;
    w.info.all.message = message;
    w.info.__isset.tovi = tovi;
    w.info.tovi.text1 = texts[0];
    w.info.tovi.number = number;
    w.info.tovi.text2 = texts[1];
    w.info.tovi.text3 = texts[2];
    w.info.tovi.text4 = texts[3];
    return w;
}

// Each row is handed to handle directly by address, without a throw, to check how the message is
// built from the wire's info fields.
TEST(ExceptionHandler, WireMessages) {
    const std::string texts[4] = {"one", "two", "three", "four"};
    const std::string blank[4] = {"", "", "", ""};
    const struct {
        const char* what;
        ToviThriftExceptionWire wire;
        const char* message;
        bool has_info;
    } rows[] = {
        {"info unset", wire_with(false, true, true, "T", "M", 1, texts), "::", false},
        {"all only", wire_with(true, true, false, "T", "M", 1, texts), "T::M", true},
        {"all only, empty", wire_with(true, true, false, "", "", 1, texts), "::", true},
        {"all flag unset is read anyway", wire_with(true, false, false, "T", "M", 1, texts),
         "T::M", true},
        {"tovi, -7", wire_with(true, true, true, "T", "M", -7, texts),
         "T::one, -7, two, four, three", true},
        {"tovi, empty texts", wire_with(true, true, true, "", "M", -7, blank), "::, -7, , , ",
         true},
    };
    // Traced for "tovi, -7": typeName "T", then "::", then text1, number, text2, text4, text3,
    // giving "T::one, -7, two, four, three"; the all message "M" is left out once the tovi part is
    // set.
    for (const auto& row : rows) {
        ExceptionHandler handler;
        handler.handle(&row.wire, "ctx");
        EXPECT_EQ(handler.getKind(), Kind::kThriftExceptionWire) << row.what;
        EXPECT_EQ(handler.getMessage(), row.message) << row.what;
        // ASSERT stops this row before the dereference below when the info pointer is unexpectedly
        // null or unexpectedly present.
        ASSERT_EQ(handler.getExceptionInfo() != nullptr, row.has_info) << row.what;
        if (row.has_info) {
            const auto& info = *handler.getExceptionInfo();
            // The info wrapper must point at the wire's own info member, not a copy, and start
            // with no parent link and no notify callback.
            EXPECT_EQ(info.target, &row.wire.info);
            EXPECT_EQ(info.parentInfo.notify, nullptr);
            EXPECT_EQ(info.parentInfo.parent, nullptr);
        }
    }
}

// Empty input yields empty output, and a string that is not a mangled name comes back unchanged.
TEST(ExceptionHandler, DemangleTypeName) {
    EXPECT_EQ(demangleTypeName(""), "");
    EXPECT_EQ(demangleTypeName(typeid(std::runtime_error).name()), "std::runtime_error");
    EXPECT_EQ(demangleTypeName("_ZN4tovi13UtilExceptionE"), "tovi::UtilException");
    EXPECT_EQ(demangleTypeName("_St13runtime_error"), "std::runtime_error");  // one "_" dropped
    EXPECT_EQ(demangleTypeName("not mangled!"), "not mangled!");
}

// resolveRethrow is made to throw so the test can see whether the formatter passed to handle is
// still freed when handle leaves by an exception.
class ThrowingResolve : public ExceptionHandler {
public:
    bool resolveRethrow(bool, const std::exception*, const std::string&) override {
        throw std::logic_error("resolve failed");
    }
};

// Counts CountedFormatter destructions across the test, so the test can see whether handle deleted
// each formatter it was given.
int g_formatters_destroyed = 0;
struct CountedFormatter : ToviFormatter {
    using ToviFormatter::ToviFormatter;
    ~CountedFormatter() override { ++g_formatters_destroyed; }
};

// The formatter is passed as a raw new pointer and never deleted here; handle takes ownership, so
// the count and the expired weak pointer are the only proof it was freed.
TEST(ExceptionHandler, FormatterOverloadOwnsAndAlwaysDeletesTheFormatter) {
    g_formatters_destroyed = 0;
    ExceptionHandler handler;
    auto* formatter = new CountedFormatter("%s Error: ");
    *formatter % std::string("Where::~Where");
    std::weak_ptr<boost::format> format = formatter->get_format();
    const std::runtime_error e("x");
    EXPECT_FALSE(handler.handle(&e, formatter));
    EXPECT_EQ(g_formatters_destroyed, 1);
    // The weak pointer expiring shows the formatter held the only owner of its format object and
    // nothing else kept it alive.
    EXPECT_TRUE(format.expired());

    ThrowingResolve throwing;
    // The count rises to 2 even though handle exits by throwing, so ownership is released on the
    // exception path too.
    EXPECT_THROW(throwing.handle(&e, new CountedFormatter("%s")), std::logic_error);
    EXPECT_EQ(g_formatters_destroyed, 2);
}

// Each record is "<context> <type name>: <message>"; with a formatter the context is its rendered
// text, which already ends in a space, hence the double space in the first expected line.
TEST(ExceptionHandlerLog, WritesOneRecordPerCallAlsoForNull) {
    testsupport::LogCapture log;
    ExceptionHandlerLog handler;
    handler.setSuppressRethrow(true);
    const std::runtime_error e("it broke");
    auto* formatter = new ToviFormatter("%s Error: ");
    *formatter % std::string("QuordXPCAgentClientWrapper::~QuordXPCAgentClientWrapper");
    EXPECT_FALSE(handler.handle(&e, formatter));
    // A null exception still logs one record, with the type name "Unknown" and the
    // unknown-exception message.
    EXPECT_FALSE(handler.handle(nullptr, "ctx"));
    const std::bad_alloc oom;
    ExceptionHandlerLog rethrowing;
    // A second handler without suppression returns true for bad_alloc and still writes its record,
    // so logging happens whatever the rethrow decision.
    EXPECT_TRUE(rethrowing.handle(&oom, "alloc"));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "QuordXPCAgentClientWrapper::~QuordXPCAgentClientWrapper Error:  "
                  "std::runtime_error: it broke",
                  "ctx Unknown: Unknown exception!", "alloc std::bad_alloc: std::bad_alloc"}));
}

// A sink backend whose consume always throws, used to show that a failure while writing the record
// does not escape ExceptionHandlerLog::handle.
class ThrowingBackend : public boost::log::sinks::basic_formatted_sink_backend<char> {
public:
    void consume(const boost::log::record_view&, const string_type&) {
        throw std::runtime_error("sink failed");
    }
};

// The throwing sink is added next to the capture, so the record reaches both and the throwing one
// raises inside handle.
TEST(ExceptionHandlerLog, FailingSinkDoesNotChangeTheResult) {
    testsupport::LogCapture log;  // no exception suppressor: the sink's error reaches handle
    boost::log::core::get()->add_sink(
        boost::make_shared<boost::log::sinks::synchronous_sink<ThrowingBackend>>());
    ExceptionHandlerLog handler;
    const std::bad_alloc oom;
    bool result = false;
    // handle must swallow the sink's error, and the return value and kind still follow from the
    // bad_alloc alone.
    EXPECT_NO_THROW(result = handler.handle(&oom, "ctx"));
    EXPECT_TRUE(result);
    EXPECT_EQ(handler.getKind(), Kind::kBadAlloc);
}

// ---- the exception types ----------------------------------------------------------------

TEST(ToviExceptions, MemoryAllocationErrorIsEveryOneOfItsBases) {
    // The one object must be reachable through its own type and through both exception bases.
    ToviUtilMemoryAllocationError error("m");
    const std::exception* e = &error;
    EXPECT_NE(dynamic_cast<const ToviUtilMemoryAllocationError*>(e), nullptr);
    EXPECT_NE(dynamic_cast<const UtilException*>(e), nullptr);
    EXPECT_NE(dynamic_cast<const ToviException*>(e), nullptr);
    // The mixin adds no storage and shares its address with the first base.
    using Mixin = SingleErrorToviExceptionThrower<ToviUtilMemoryAllocationError>;
    // Equal addresses for the mixin view and the UtilException view, together with the equal sizes
    // checked next, show the mixin is an empty base.
    EXPECT_EQ(static_cast<const void*>(static_cast<const Mixin*>(&error)),
              static_cast<const void*>(static_cast<const UtilException*>(&error)));
    EXPECT_EQ(sizeof(ToviUtilMemoryAllocationError), sizeof(UtilException));
    // clone returns a new object of the full dynamic type, owned here by the unique_ptr, which
    // compares equal to the source.
    std::unique_ptr<ToviException> copy(error.clone());
    EXPECT_NE(dynamic_cast<ToviUtilMemoryAllocationError*>(copy.get()), nullptr);
    EXPECT_TRUE(*copy == error);
}

TEST(ToviExceptions, ComparisonIsATotalOrder) {
    // a and a2 have the same type and text, so they compare equal; b differs only in text.
    const UtilException a("a"), b("b"), a2("a");
    const ToviException base("a");
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b > a);
    EXPECT_TRUE(a <= a2);
    EXPECT_TRUE(a == a2);
    EXPECT_TRUE(a != b);
    // Comparison takes the dynamic type into account as well as the text.
    EXPECT_TRUE(a != base);  // same text, another type
    // Exactly one of the two orderings holds between objects of different types, so neither is
    // equal to nor both less than the other.
    EXPECT_TRUE((a < base) != (base < a));
}

TEST(ToviExceptions, WireDefaultsAndErrorNumberNames) {
    // A default wire has every isset flag false, a zero number and empty strings.
    ToviThriftExceptionWire w;
    EXPECT_FALSE(w.__isset.info);
    EXPECT_FALSE(w.info.__isset.all);
    EXPECT_FALSE(w.info.__isset.tovi);
    EXPECT_EQ(w.info.tovi.number, 0);
    EXPECT_TRUE(w.info.all.typeName.empty());
    // The generated value-to-name map has 16 entries with gaps between its keys, so at() is used
    // only on keys that are present and count() confirms that absent keys stay absent.
    const auto& names = oskel::thrift::exception::_ErrorNumber_VALUES_TO_NAMES;
    EXPECT_EQ(names.size(), 16u);
    EXPECT_STREQ(names.at(-5), "eBadAllocation");
    EXPECT_STREQ(names.at(7), "eOperatioStopped");
    EXPECT_STREQ(names.at(10001), "eFirstPublisherErrorNumber");
    EXPECT_EQ(names.count(10), 0u);
    EXPECT_EQ(names.count(-6), 0u);
}

// ---- the wrappers ------------------------------------------------------------------------

ToviThriftExceptionWire full_wire() {
    // Fills every field and then raises every nested isset flag, so a clear that leaves any flag
    // or value behind shows up.
    const std::string texts[4] = {"1", "2", "3", "4"};
    ToviThriftExceptionWire w = wire_with(true, true, true, "T", "M", 9, texts);
    w.info.all.__isset.typeName = w.info.all.__isset.message = true;
    w.info.tovi.__isset.text1 = w.info.tovi.__isset.number = w.info.tovi.__isset.text2 = true;
    w.info.tovi.__isset.text3 = w.info.tovi.__isset.text4 = true;
    return w;
}

// Clearing through the outermost wrapper resets every flag at every level and returns each value
// to its default.
TEST(ThriftWrappers, ClearOnTheOuterWrapperResetsEverything) {
    ToviThriftExceptionWire w = full_wire();
    ToviThriftExceptionWireWrapper wrapper(&w);
    wrapper.clear();
    EXPECT_FALSE(w.__isset.info);
    EXPECT_FALSE(w.info.__isset.all);
    EXPECT_FALSE(w.info.__isset.tovi);
    EXPECT_FALSE(w.info.all.__isset.typeName || w.info.all.__isset.message);
    EXPECT_FALSE(w.info.tovi.__isset.text1 || w.info.tovi.__isset.number ||
                 w.info.tovi.__isset.text2 || w.info.tovi.__isset.text3 ||
                 w.info.tovi.__isset.text4);
    EXPECT_EQ(w.info.all.typeName + w.info.all.message + w.info.tovi.text1 + w.info.tovi.text2 +
                  w.info.tovi.text3 + w.info.tovi.text4,
              "");
    EXPECT_EQ(w.info.tovi.number, 0);
}

// Clearing a nested holder resets only its own members; the flag that marks it set in the
// enclosing struct stays true.
TEST(ThriftWrappers, ClearOnAHolderLeavesTheEnclosingFlag) {
    ToviThriftExceptionWire w = full_wire();
    ExceptionInfoWrapper info(&w.info, ThriftClassWrapperParentInfo());
    info.all.clear();
    EXPECT_TRUE(w.info.__isset.all);
    EXPECT_FALSE(w.info.all.__isset.typeName || w.info.all.__isset.message);
    EXPECT_EQ(w.info.all.typeName + w.info.all.message, "");
    EXPECT_EQ(w.info.tovi.text1, "1");  // the sibling is untouched
}

// A change reported by a nested holder sets the isset flag for it in each enclosing struct up to
// the root, but leaves its siblings' flags alone.
TEST(ThriftWrappers, ChangesMarkEveryEnclosingMemberUpToTheRoot) {
    ToviThriftExceptionWire w;
    ToviThriftExceptionWireWrapper wrapper(&w);
    auto& tovi_holder = wrapper.info.wrapper.tovi;
    tovi_holder.memberChanged(&tovi_holder);
    EXPECT_TRUE(w.info.__isset.tovi);
    EXPECT_TRUE(w.__isset.info);
    EXPECT_FALSE(w.info.__isset.all);

    ToviThriftExceptionWire v;
    ToviThriftExceptionWireWrapper other(&v);
    // set stores the value, marks it set, and then marks each enclosing member set, three levels
    // up.
    other.info.wrapper.all.wrapper.message.set("changed");
    EXPECT_EQ(v.info.all.message, "changed");
    EXPECT_TRUE(v.info.all.__isset.message);
    EXPECT_TRUE(v.info.__isset.all);
    EXPECT_TRUE(v.__isset.info);
}

// The holder was built with an empty parent link, so marking stops at w.info and the root flag
// stays false.
TEST(ThriftWrappers, AnEmptyLinkStopsTheChain) {
    ToviThriftExceptionWire w;
    ExceptionInfoWrapper info(&w.info, ThriftClassWrapperParentInfo());
    info.tovi.wrapper.number.set(-7);
    EXPECT_EQ(w.info.tovi.number, -7);
    EXPECT_TRUE(w.info.__isset.tovi);
    EXPECT_FALSE(w.__isset.info);  // nothing above the empty link
}

}  // namespace
