/*
 * Checks how an Error with context layers is rendered: one cause is indented four spaces under
 * "Caused by:", several are numbered from zero outermost first, and continuation lines align under
 * their text.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace moxel {
namespace {

TEST(ErrorReport, MessageAlone) { EXPECT_EQ(format_error_report(Error("boom")), "boom"); }

TEST(ErrorReport, SingleCauseIndentedByFour) {
  Error e = Error("No such file\nsecond line").context("locate python interpreter");
  EXPECT_EQ(format_error_report(e),
            "locate python interpreter\n\nCaused by:\n    No such file\n    second line");
}

TEST(ErrorReport, SeveralCausesNumberedFromZero) {
  Error e = Error("root\ncont").context("middle").context("outer");
  EXPECT_EQ(format_error_report(e),
            "outer\n\nCaused by:\n    0: middle\n    1: root\n       cont");
}

// chain_text joins outer to inner with ": " on one line.
TEST(ErrorReport, ChainText) {
  EXPECT_EQ(Error("a").context("b").chain_text(), "b: a");
}

}  // namespace
}  // namespace moxel
