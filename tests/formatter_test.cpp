// Message building: the log format object never throws; ToviFormatter parses strictly but
// renders leniently, and its format object outlives it through the shared pointer.
#include "libtoviutil/LogUtils.h"
#include "libtoviutil/ToviFormatter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using tovi::log::detail::format_message;

// format_message renders without throwing: missing arguments render as empty, surplus ones are
// dropped, and malformed strings do not throw from str().
TEST(LogFormat, ArgumentsAndMisuseNeverThrow) {
    EXPECT_EQ(format_message("errno=%d", 13).str(), "errno=13");
    // One argument for two directives: the second renders empty, giving "(104 >= )".
    EXPECT_EQ(format_message("(%lu >= %lu)", 104UL).str(), "(104 >= )");
    EXPECT_EQ(format_message("%s", "first", "second").str(), "first");
    EXPECT_EQ(format_message("100%% sure").str(), "100% sure");
    EXPECT_EQ(format_message("%s:%d:%lu", std::string("s"), -3, 7UL).str(), "s:-3:7");
    EXPECT_NO_THROW(format_message("trailing %").str());
    EXPECT_NO_THROW(format_message("%1$s %3$s", "a").str());
    EXPECT_NO_THROW(format_message("%|bad", 1).str());
}

// ToviFormatter renders the same way: too few arguments leave gaps and extra ones are ignored.
TEST(ToviFormatter, RendersLikeTheLogFormat) {
    tovi::ToviFormatter formatter("%s Error: ");
    formatter % std::string("QuordXPCAgentClientWrapper::~QuordXPCAgentClientWrapper");
    EXPECT_EQ(formatter.get_format()->str(),
              "QuordXPCAgentClientWrapper::~QuordXPCAgentClientWrapper Error: ");

    tovi::ToviFormatter too_few("%d and %d");
    too_few % 1;
    EXPECT_EQ(too_few.get_format()->str(), "1 and ");
    tovi::ToviFormatter too_many("%d");
    too_many % 1 % 2;
    EXPECT_EQ(too_many.get_format()->str(), "1");
}

// Unlike format_message, a malformed string throws from the ToviFormatter constructor, both as a
// temporary and through new.
TEST(ToviFormatter, MalformedFormatStringThrowsFromTheConstructor) {
    EXPECT_THROW(tovi::ToviFormatter("trailing %"), boost::io::bad_format_string);
    EXPECT_THROW(std::unique_ptr<tovi::ToviFormatter>(new tovi::ToviFormatter("%")),
                 boost::io::bad_format_string);
}

// The formatter is deleted while a shared owner of its format object remains, and that object
// stays usable until the last owner is reset.
TEST(ToviFormatter, FormatObjectLivesAsLongAsItsLastOwner) {
    std::weak_ptr<boost::format> watched;
    std::shared_ptr<boost::format> kept;
    {
        auto* formatter = new tovi::ToviFormatter("%s");
        *formatter % "text";
        kept = formatter->get_format();
        watched = kept;
        delete formatter;
    }
    ASSERT_FALSE(watched.expired());
    EXPECT_EQ(kept->str(), "text");
    kept.reset();
    EXPECT_TRUE(watched.expired());
}

}  // namespace
