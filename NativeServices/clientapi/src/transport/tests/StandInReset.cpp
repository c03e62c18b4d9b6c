// Every test starts with a sync stand-in that has queued, run and recorded nothing.
#include <gtest/gtest.h>

#include "StandIns.h"

namespace {

class ResetAtEachTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { standin::ResetSync(); }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ResetAtEachTest());
    return true;
}();

}  // namespace
