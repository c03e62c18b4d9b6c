// The frame of every request and reply: round trips, credentials, required fields left unset,
// notifications, service errors, and enum values the schema does not know.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>

#include "CloudSchema.h"
#include "SchemaTestSupport.h"
#include "accounts/Account.pb.h"
#include "accounts/KivoStudy.pb.h"
#include "community/CommunityList.pb.h"
#include "envelope/envelope.pb.h"
#include "extras/extras.pb.h"
#include "product/ProductInfo.pb.h"

namespace {

using google::protobuf::util::MessageDifferencer;
using schematest::RoundTrip;

// One mix of credentials and whether the resulting request has all its required fields.
struct AuthCase {
    const char* name;
    bool device;
    bool account;
    bool complete;  // every required field set
};

const AuthCase kAuthCases[] = {
    {"no credentials", false, false, true},
    {"device only", true, false, true},
    {"device and account", true, true, true},
    // The account check alone goes out without the required device check.
    {"account only", false, true, false},
};

envelope::EnvelopeRequestV1 MakeRequest(const AuthCase& c) {
    envelope::EnvelopeRequestV1 request;
    // An empty message serialises to no bytes, yet setting the payload still marks the field as
    // present.
    request.set_command("GetUTCTime");
    request.set_version(1);
    request.set_payload(account::GetUTCTimeRequestV1().SerializePartialAsString());
    request.set_deviceversion("1.8.0");
    if (c.device || c.account) {
        // mutable_auth() creates the sub-message just by being called, so it is reached only when
        // there is a credential to put in; otherwise has_auth() would be true for the case without
        // any.
        envelope::AuthRequestV1* auth = request.mutable_auth();
        if (c.device) {
            auth->mutable_devicecheck()->set_deviceid("4711");
            auth->mutable_devicecheck()->set_token("device-token");
        }
        if (c.account) {
            // This is 2^53 + 1, the first whole number a double cannot hold. A detour through
            // floating point would turn it into 9007199254740992 and fail the comparison.
            auth->mutable_accountcheck()->set_accountid(9007199254740993LL);
            auth->mutable_accountcheck()->set_token("account-token");
        }
    }
    return request;
}

TEST(Envelope, RequestRoundTripsWithEveryMixOfCredentials) {
    for (const AuthCase& c : kAuthCases) {
        SCOPED_TRACE(c.name);
        envelope::EnvelopeRequestV1 request = MakeRequest(c);
        EXPECT_EQ(request.IsInitialized(), c.complete) << request.InitializationErrorString();
        auto parsed = RoundTrip(request);
        EXPECT_TRUE(MessageDifferencer::Equals(request, *parsed));
        const auto& back = static_cast<const envelope::EnvelopeRequestV1&>(*parsed);
        EXPECT_EQ(back.command(), "GetUTCTime");
        EXPECT_EQ(back.version(), 1);
        EXPECT_TRUE(back.has_payload());
        EXPECT_TRUE(back.payload().empty());
        EXPECT_EQ(back.has_auth(), c.device || c.account);
        // Reading auth() when it is unset is fine: it yields the default instance, in which both
        // checks are absent.
        EXPECT_EQ(back.auth().has_devicecheck(), c.device);
        EXPECT_EQ(back.auth().has_accountcheck(), c.account);
        if (c.account) {
            EXPECT_EQ(back.auth().accountcheck().accountid(), 9007199254740993LL);
            EXPECT_EQ(back.auth().accountcheck().token(), "account-token");
        }
        if (c.device) {
            EXPECT_EQ(back.auth().devicecheck().deviceid(), "4711");
        }
        if (!c.complete) {
            // The path ends at the absent sub-message. Its own required fields are not listed,
            // because the check only descends into messages that are present.
            EXPECT_EQ(back.InitializationErrorString(), "auth.deviceCheck");
        }
    }
}

// A request whose message has no fields still carries field 3, with length 0.
TEST(Envelope, EmptyRequestMessagesTravelAsAnEmptyPayload) {
    const google::protobuf::Message* empties[] = {
        &account::GetUTCTimeRequestV1::default_instance(),
        &account::UnRegisterAccountDeviceRequestV1::default_instance(),
        &account::SecurityQuestionRequestV1::default_instance(),
        &account::GetSchoolsRequestV1::default_instance(),
        &extras::CheckForUpdateRequestV1::default_instance(),
        &community::GetUserListsRequestV1::default_instance(),
    };
    for (const google::protobuf::Message* empty : empties) {
        EXPECT_EQ(empty->SerializePartialAsString(), "") << empty->GetTypeName();
    }
    // The case without credentials is enough here, as only the payload field is examined.
    envelope::EnvelopeRequestV1 request = MakeRequest(kAuthCases[0]);
    const std::string bytes = request.SerializePartialAsString();
    // The tag is 3 << 3 | 2 = 0x1a, field 3 with a length in front, and the length byte is 0. The
    // explicit size of 2 is needed because the zero byte would otherwise end the literal.
    EXPECT_NE(bytes.find(std::string("\x1a\x00", 2)), std::string::npos);
}

TEST(Envelope, RequestLackingRequiredFieldsSerialisesAndParsesPartially) {
    envelope::EnvelopeRequestV1 request;
    request.set_payload("\x08\x01", 2);
    request.mutable_auth()->mutable_devicecheck()->set_deviceid("4711");
    EXPECT_FALSE(request.IsInitialized());
    // Names at the top level stand alone, nested ones carry their path. The device id is set, so
    // only the token is missing inside the device check.
    EXPECT_EQ(request.InitializationErrorString(), "command, version, auth.deviceCheck.token");

    // The partial calls skip the check for required fields, which this request would not pass.
    const std::string bytes = request.SerializePartialAsString();
    ASSERT_FALSE(bytes.empty());
    envelope::EnvelopeRequestV1 back;
    ASSERT_TRUE(back.ParsePartialFromString(bytes));
    EXPECT_FALSE(back.IsInitialized());
    EXPECT_FALSE(back.has_command());
    EXPECT_EQ(back.payload(), std::string("\x08\x01", 2));
    EXPECT_EQ(back.auth().devicecheck().deviceid(), "4711");
    // Unset fields must match as well: a default value filled in for the missing command would
    // count as a difference.
    EXPECT_TRUE(MessageDifferencer::Equals(request, back));
}

// A complete reply that several tests start from. They rely on the order of the notifications,
// above all on the schedule entry at index 1, so new ones belong at the end.
envelope::EnvelopeResponseV1 MakeReply() {
    envelope::EnvelopeResponseV1 reply;
    account::GetUTCTimeResponseV1 time;
    // Both forms give the same moment: 1700000000 seconds after the epoch is 22:13:20 UTC on 14
    // November 2023, and the number counts milliseconds.
    time.set_lngutctime(1700000000000LL);
    time.set_strutctime("2023-11-14T22:13:20Z");
    reply.set_payload(time.SerializePartialAsString());
    auto* list = reply.mutable_notifications();
    auto* readPositions = list->add_notifications();
    readPositions->set_category(notification::SYNC_RP);
    readPositions->set_time(1);
    auto* schedule = list->add_notifications();
    schedule->set_category(notification::SYNC_TIME);
    schedule->set_time(2);
    schedule->set_description("03:30:00");
    auto* lists = list->add_notifications();
    lists->set_category(notification::LIST);
    lists->set_time(3);
    lists->set_transient(true);
    reply.set_messageid(77);
    return reply;
}

TEST(Envelope, ReplyWithNotificationsRoundTrips) {
    envelope::EnvelopeResponseV1 reply = MakeReply();
    ASSERT_TRUE(reply.IsInitialized());
    auto parsed = RoundTrip(reply);
    ASSERT_TRUE(MessageDifferencer::Equals(reply, *parsed));
    const auto& back = static_cast<const envelope::EnvelopeResponseV1&>(*parsed);
    EXPECT_FALSE(back.has_error());
    EXPECT_FALSE(back.has_frameworkerror());
    // Asserted, not just expected, because the lines below index into the list.
    ASSERT_EQ(back.notifications().notifications_size(), 3);
    EXPECT_EQ(back.notifications().notifications(0).category(), notification::SYNC_RP);
    EXPECT_EQ(back.notifications().notifications(1).category(), notification::SYNC_TIME);
    EXPECT_EQ(back.notifications().notifications(1).description(), "03:30:00");
    EXPECT_TRUE(back.notifications().notifications(2).transient());
    account::GetUTCTimeResponseV1 time;
    // The payload is opaque bytes to the envelope, so the inner message needs a second parse with
    // the type the caller expects.
    ASSERT_TRUE(time.ParsePartialFromString(back.payload()));
    EXPECT_EQ(time.lngutctime(), 1700000000000LL);
    EXPECT_EQ(time.strutctime(), "2023-11-14T22:13:20Z");
    // The log shows the text form, which names fields and enum values as the schema does.
    const std::string text = back.DebugString();
    EXPECT_NE(text.find("category: SYNC_TIME"), std::string::npos) << text;
    EXPECT_NE(text.find("description: \"03:30:00\""), std::string::npos) << text;
}

TEST(Envelope, ReplyWithServiceErrorsRoundTrips) {
    envelope::EnvelopeResponseV1 reply = MakeReply();
    // Both error fields are filled in the same reply, with different codes, so a mix-up between
    // them would show. Only one gets a description, which lets the test check that the other still
    // reports it as absent.
    reply.mutable_error()->set_errorcode("BS0003");
    reply.mutable_error()->set_errortext("wrapped AD1002");
    reply.mutable_frameworkerror()->set_errorcode("AD1002");
    reply.mutable_frameworkerror()->set_errortext("account token expired");
    reply.mutable_frameworkerror()->set_errordesc("sign in again");
    auto parsed = RoundTrip(reply);
    ASSERT_TRUE(MessageDifferencer::Equals(reply, *parsed));
    const auto& back = static_cast<const envelope::EnvelopeResponseV1&>(*parsed);
    EXPECT_EQ(back.error().errorcode(), "BS0003");
    EXPECT_EQ(back.error().errortext(), "wrapped AD1002");
    EXPECT_FALSE(back.error().has_errordesc());
    EXPECT_EQ(back.frameworkerror().errorcode(), "AD1002");
    EXPECT_EQ(back.frameworkerror().errordesc(), "sign in again");
    const std::string text = back.DebugString();
    // The text form keeps the schema's own capitals, as in frameworkError, while the generated
    // accessors are all lower case.
    EXPECT_NE(text.find("frameworkError {"), std::string::npos) << text;
    EXPECT_NE(text.find("errorCode: \"BS0003\""), std::string::npos) << text;

    // An error without its required text still reads, and says what it lacks.
    commons::Error partial;
    partial.set_errorcode("AB0001");
    commons::Error partialBack;
    ASSERT_TRUE(partialBack.ParsePartialFromString(partial.SerializePartialAsString()));
    EXPECT_EQ(partialBack.errorcode(), "AB0001");
    EXPECT_EQ(partialBack.InitializationErrorString(), "errorText");
}

TEST(Envelope, ParseCloudMessageKeepsWhatArrivedAndReportsWhatIsMissing) {
    envelope::EnvelopeResponseV1 incomplete = MakeReply();
    // Takes a required field out of a list element, and the next line adds an error without its
    // text. That gives one gap inside a repeated field and one in a plain sub-message.
    incomplete.mutable_notifications()->mutable_notifications(1)->clear_time();
    incomplete.mutable_error()->set_errorcode("AB1001");
    // The malformed bytes announce field 1 with a length of 5 (0x0a, 0x05) but only two bytes
    // follow. The literal is split because a and b are hexadecimal digits and would otherwise be
    // read as part of the \x05 escape.
    const struct {
        const char* what;
        std::string bytes;
        bool ok;
        const char* missing;
    } cases[] = {
        {"complete reply", MakeReply().SerializePartialAsString(), true, ""},
        {"required fields missing", incomplete.SerializePartialAsString(), false,
         "notifications.notifications[1].time, error.errorText"},
        {"malformed",
         std::string("\x0a\x05"
                     "ab",
                     4),
         false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        envelope::EnvelopeResponseV1 reply;
        // The old text must be gone in every case, also when the bytes are malformed, so this
        // shows that the output is cleared before parsing.
        std::string missing = "stale";
        EXPECT_EQ(QZSchema::ParseCloudMessage(c.bytes, &reply, &missing), c.ok);
        EXPECT_EQ(missing, c.missing);
    }
    envelope::EnvelopeResponseV1 reply;
    // Leaving out the last argument drops only the list of missing fields. The result is still
    // false, and the message still holds everything that arrived.
    ASSERT_FALSE(QZSchema::ParseCloudMessage(incomplete.SerializePartialAsString(), &reply));
    EXPECT_TRUE(MessageDifferencer::Equals(reply, incomplete));
}

// A notification with category number n and time 5, encoded by hand.
std::string NotificationBytes(int32_t category) {
    std::string bytes;
    {
        // The inner scope is needed: the streams hand out buffer space in the string ahead of use,
        // and only their destructors trim it to the bytes written. Reading it earlier could show
        // extra bytes.
        google::protobuf::io::StringOutputStream sink(&bytes);
        google::protobuf::io::CodedOutputStream out(&sink);
        out.WriteTag(1 << 3);  // category, varint
        // Widening through a signed 64-bit value keeps the sign, so -1 becomes 64 one bits, the
        // form protobuf uses for negative enum values. The numbers 16 and 1000 are unchanged.
        out.WriteVarint64(static_cast<uint64_t>(static_cast<int64_t>(category)));
        out.WriteTag(2 << 3);  // time, varint
        out.WriteVarint64(5);
    }
    return bytes;
}

TEST(Envelope, EnumValuesOutsideTheSchemaGoToUnknownFields) {
    // One number just past the last known value of 15, one far beyond it, and a negative one.
    const int32_t unknown[] = {16, 1000, -1};
    for (int32_t value : unknown) {
        SCOPED_TRACE(value);
        notification::notificationV1 n;
        ASSERT_TRUE(n.ParsePartialFromString(NotificationBytes(value)));
        EXPECT_FALSE(n.has_category());
        // The accessor falls back to the enum's default when the field is unset, so has_category()
        // is the way to tell an unknown value from a real SW.
        EXPECT_EQ(n.category(), notification::SW);
        EXPECT_EQ(n.time(), 5);
        // The time did arrive, so the category is what is missing: an unknown value does not
        // satisfy a required field.
        EXPECT_FALSE(n.IsInitialized());
        const auto& fields = n.GetReflection()->GetUnknownFields(n);
        ASSERT_EQ(fields.field_count(), 1);
        EXPECT_EQ(fields.field(0).number(), 1);
        EXPECT_EQ(fields.field(0).type(), google::protobuf::UnknownField::TYPE_VARINT);
        // The varint is kept as an unsigned 64-bit number; the cast brings -1 back from
        // 18446744073709551615.
        EXPECT_EQ(static_cast<int64_t>(fields.field(0).varint()), value);

        // Written back when the message is serialised again.
        notification::notificationV1 again;
        ASSERT_TRUE(again.ParsePartialFromString(n.SerializePartialAsString()));
        ASSERT_EQ(again.GetReflection()->GetUnknownFields(again).field_count(), 1);
        EXPECT_EQ(
            static_cast<int64_t>(again.GetReflection()->GetUnknownFields(again).field(0).varint()),
            value);
    }
    // The last value of the enum is still known.
    notification::notificationV1 known;
    // The counterpart to the loop: the same encoder with a known number fills the field and leaves
    // nothing among the unknown ones.
    ASSERT_TRUE(known.ParsePartialFromString(NotificationBytes(15)));
    EXPECT_EQ(known.category(), notification::SYNC_DC_TIME);
    EXPECT_EQ(known.GetReflection()->GetUnknownFields(known).field_count(), 0);
    EXPECT_TRUE(known.IsInitialized());
}

// -1 is a valid value of two enums; it takes the ten-byte varint form on the wire.
TEST(Envelope, NegativeEnumValuesTakeTheTenByteForm) {
    productinfo::CategoryV1 category;
    category.set_id(3);
    category.set_name("Fiction");
    category.set_categorytype(productinfo::NULLCAT);
    category.set_producttype(productinfo::NULLPTYPE);
    const std::string bytes = category.SerializePartialAsString();
    // Each varint byte carries seven bits. Nine bytes of 0xff hold 63 one bits and the final 0x01
    // holds the last, which makes the 64 bits of -1.
    const std::string tenBytes("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10);
    // The byte in front is the tag: 4 << 3 = 0x20 here and 5 << 3 = 0x28 below, both with wire
    // type 0. Searching for tag and value together ties each number to its field.
    EXPECT_NE(bytes.find("\x20" + tenBytes), std::string::npos);  // field 4
    EXPECT_NE(bytes.find("\x28" + tenBytes), std::string::npos);  // field 5
    auto parsed = RoundTrip(category);
    const auto& back = static_cast<const productinfo::CategoryV1&>(*parsed);
    // Here -1 belongs to the enum, so the field counts as present after parsing, unlike the -1 in
    // the test of unknown values.
    EXPECT_TRUE(back.has_categorytype());
    EXPECT_EQ(back.categorytype(), productinfo::NULLCAT);
    EXPECT_EQ(back.producttype(), productinfo::NULLPTYPE);
}

}  // namespace
