// Changes of the local user record from two threads while service calls are in flight.
#include <gtest/gtest.h>

#include <thread>

#include "AccountTestSupport.h"
#include "accounts/Account.pb.h"
#include "accounts/Device.pb.h"

namespace {

namespace P = QZClient::AccountInfoParams;

// The other thread's call must run while the reply is held: long enough that a loaded machine
// still gets it in.
const int kHoldMs = 10000;

class RacesTest : public accounttest::AccountFixture {};

TEST_F(RacesTest, ASignOutDuringAReAuthenticationStays) {
    SignedIn();
    server.ScriptCommand("SetSchool", ServiceError("AD1002", true));
    ScriptHeld("EndpointRegisterAccount", SignedInReply("LATE-TOKEN"), kHoldMs);
    ReturnCode result(kReturnCode_OK, std::string(), -1);
    std::thread sync([&] { result = account().SetSchool(4); });
    // The re-registration has been sent and waits for its reply.
    ASSERT_TRUE(server.WaitForRequests(2, 60000));
    EXPECT_EQ(account().SignOut(), kReturnCode_OK);
    sync.join();

    EXPECT_EQ(server.commands(),
              (std::vector<std::string>{"SetSchool", "EndpointRegisterAccount"}));
    EXPECT_EQ(result, kReturnCode_NotRegisteredException);
    EXPECT_EQ(result.GetInfo(), "attempted to re-auth account");
    EXPECT_FALSE(account().IsSignedIn());
    EXPECT_EQ(Stored(P::email), "");
    EXPECT_EQ(Stored(P::password), "");
    EXPECT_EQ(Stored(P::cloudAccountId), "");
    EXPECT_TRUE(account().IsDeviceRegistered());
}

TEST_F(RacesTest, ARegistrationAndAReAuthenticationKeepBothTokens) {
    SignedIn();
    device::DeviceAuthResponseV1 device;
    device.set_deviceid(88);
    device.mutable_devicetoken()->set_token("DEVICE-TOKEN-NEW");
    ScriptHeld("EndpointRegister", Reply(device), kHoldMs);
    server.ScriptCommand("EndpointRegisterAccount", SignedInReply("ACCOUNT-TOKEN-NEW"));

    ReturnCode registered(kReturnCode_OK, std::string(), -1);
    std::thread host([&] { registered = account().Cloud_EndpointRegister(""); });
    ASSERT_TRUE(server.WaitForRequests(1, 60000));
    QZClient::Account reauth;  // as the transport makes one
    EXPECT_EQ(reauth.Cloud_RegisterDeviceAccount(), kReturnCode_OK);
    host.join();

    EXPECT_EQ(registered, kReturnCode_OK);
    EXPECT_EQ(Stored(P::deviceAuthToken), "DEVICE-TOKEN-NEW");
    EXPECT_EQ(Stored(P::deviceId), "88");
    EXPECT_EQ(Stored(P::accountAuthToken), "ACCOUNT-TOKEN-NEW");
    EXPECT_EQ(Stored(P::cloudAccountId), "4242");
    EXPECT_EQ(Stored(P::email), "reader@example.org");
}

}  // namespace
