// Starts the MuPDF kit once for the test program.
#include <gtest/gtest.h>

#include "Kit.h"

namespace {

class KitEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_EQ(0, dp::platformInit(0xFFFFFFFF));
        dp::documentRegisterEPUB();
        dp::documentRegisterPDF();
    }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new KitEnvironment);

}  // namespace
