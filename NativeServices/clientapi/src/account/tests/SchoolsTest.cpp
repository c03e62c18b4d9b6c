// The account request frame through the user's school and the school list.
#include <gtest/gtest.h>

#include "AccountTestSupport.h"
#include "accounts/KivoStudy.pb.h"

namespace {

using QZClient::School;

// Adds nothing to the fixture. Unlike the payment tests, none of these calls SignedIn() before its
// requests.
class SchoolsTest : public accounttest::AccountFixture {};

// Appends a school with all four fields set. The returned pointer belongs to the reply and must
// not be deleted or used after the reply is gone.
account::SchoolTypeV1* AddSchool(account::GetSchoolsResponseV1& reply, int id, const char* name,
                                 const char* state, const char* country) {
    account::SchoolTypeV1* school = reply.add_schools();
    school->set_id(id);
    school->set_name(name);
    school->set_state(state);
    school->set_country(country);
    return school;
}

// Zero and negative ids are passed on without a local check; judging them is left to the service.
// The one scripted reply answers all three calls.
TEST_F(SchoolsTest, SetSchoolSendsTheIdAsItIs) {
    account::SetSchoolResponseV1 accepted;
    accepted.set_status(1);
    server.ScriptCommand("SetSchool", Reply(accepted));
    for (int id : {42, 0, -7}) {
        EXPECT_EQ(account().SetSchool(id), kReturnCode_OK) << id;
    }
    std::vector<account::SetSchoolRequestV1> sent =
        Requests<account::SetSchoolRequestV1>("SetSchool");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].schoolid(), 42);
    EXPECT_EQ(sent[1].schoolid(), 0);
    // An unset field would read as 0 too, so only the presence check proves that the zero was
    // sent.
    EXPECT_TRUE(sent[1].has_schoolid());
    EXPECT_EQ(sent[2].schoolid(), -7);
    std::string log = ClientLog();
    EXPECT_NE(log.find("Sending SetSchoolRequest to server, SetSchoolRequestV1:\nschoolID: 42"),
              std::string::npos);
    EXPECT_NE(log.find("received SetSchoolsResponseV1:\nstatus: 1"), std::string::npos);
    // Nothing local changes.
    EXPECT_EQ(Rows("schoolCode"), std::vector<std::string>{""});
}

// Only a status of 1 counts as accepted. 2 is refused here, whereas a card change succeeds with
// any positive status.
TEST_F(SchoolsTest, ARefusedSchoolIsReturned) {
    std::vector<envelope::EnvelopeResponseV1> replies;
    for (int status : {0, 2, -1}) {
        account::SetSchoolResponseV1 refused;
        refused.set_status(status);
        replies.push_back(Reply(refused));
    }
    // A reply without a status (only a field this schema does not know) refuses as well.
    replies.push_back(RawReply(std::string("\x78\x01", 2)));
    server.ScriptCommand("SetSchool", replies);
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(account().SetSchool(42), kReturnCode_GenericErrorException) << i;
    }
    EXPECT_NE(ClientLog().find("Failed to set school!"), std::string::npos);
    EXPECT_EQ(Rows("schoolCode"), std::vector<std::string>{""});
}

// An empty payload and one that can't be parsed are treated alike, as an illegal argument. A
// service error takes another path: it yields a server error and keeps the service's own code.
TEST_F(SchoolsTest, SetSchoolFailures) {
    // Not a reply: bytes that are no message.
    server.ScriptCommand(
        "SetSchool", std::vector<envelope::EnvelopeResponseV1>{
                         RawReply(""), RawReply("\xff\xff\xff"), ServiceError("XY0042", false)});
    EXPECT_EQ(account().SetSchool(1), kReturnCode_IllegalArgumentException);
    EXPECT_EQ(account().SetSchool(1), kReturnCode_IllegalArgumentException);
    ReturnCode failed = account().SetSchool(1);
    EXPECT_EQ(failed, kWebserviceError_SERVER_ERROR);
    EXPECT_EQ(failed.GetErrorCode(), "XY0042");
    std::string log = ClientLog();
    EXPECT_NE(log.find("Did not receieve a valid response from SetSchools! Did you provide the "
                       "correct School ID?"),
              std::string::npos);
    EXPECT_NE(log.find("Failed to send SetSchools to the server"), std::string::npos);
}

// Covers the order of the results and a school whose fields are mostly missing.
TEST_F(SchoolsTest, GetSchoolsAppendsInReplyOrderBehindWhatTheListHeld) {
    account::GetSchoolsResponseV1 reply;
    AddSchool(reply, 3, "North College", "NY", "US");
    AddSchool(reply, -12, "Lycée Sud", "", "FR");
    account::SchoolTypeV1* partial = reply.add_schools();  // required fields left out
    partial->set_name("Only a name");
    server.ScriptCommand("GetSchools", Reply(reply));

    std::list<School> schools(1);
    // Marks the entry that was there before the call, so the test can tell that it is still in
    // front and unchanged. With three schools from the reply the list then holds 4.
    schools.front().m_values["id"] = "existing";
    ASSERT_EQ(account().GetSchools(schools), kReturnCode_OK);
    ASSERT_EQ(schools.size(), 4u);
    auto at = schools.begin();
    EXPECT_EQ(at->getId(), "existing");
    ++at;
    EXPECT_EQ(at->m_values.size(), 4u);
    EXPECT_EQ(at->getId(), "3");
    EXPECT_EQ(at->getName(), "North College");
    EXPECT_EQ(at->getState(), "NY");
    EXPECT_EQ(at->getCountry(), "US");
    ++at;
    EXPECT_EQ(at->getId(), "-12");
    EXPECT_EQ(at->getName(), "Lycée Sud");
    ++at;
    // The incomplete school is not skipped. It has the same four keys as the others, with the
    // missing id as "0" and the missing texts empty.
    EXPECT_EQ(at->m_values.size(), 4u);
    EXPECT_EQ(at->getId(), "0");
    EXPECT_EQ(at->getName(), "Only a name");
    EXPECT_EQ(at->getState(), "");
    EXPECT_EQ(at->getCountry(), "");
}

// Separates a reply that can't be used from one that is merely without schools. The empty and the
// truncated payload give an illegal argument, the well-formed one without schools gives not found.
// The service error AD1142 also ends as an illegal argument, so callers need GetErrorCode() to
// tell it from a bad payload.
TEST_F(SchoolsTest, GetSchoolsFailuresLeaveTheListAlone) {
    // A payload of one unknown field: well-formed, but without schools.
    server.ScriptCommand("GetSchools", std::vector<envelope::EnvelopeResponseV1>{
                                           RawReply(""), RawReply(std::string("\x38\x01", 2)),
                                           RawReply("\x0a\x05zz"), ServiceError("AD1142", false)});
    std::list<School> schools(2);
    EXPECT_EQ(account().GetSchools(schools), kReturnCode_IllegalArgumentException);
    EXPECT_EQ(account().GetSchools(schools), kReturnCode_NotFoundException);
    EXPECT_EQ(account().GetSchools(schools), kReturnCode_IllegalArgumentException);  // truncated
    ReturnCode failed = account().GetSchools(schools);
    EXPECT_EQ(failed, kReturnCode_IllegalArgumentException);
    EXPECT_EQ(failed.GetErrorCode(), "AD1142");
    // None of the four failures added to the two entries or removed them.
    EXPECT_EQ(schools.size(), 2u);
    std::string log = ClientLog();
    EXPECT_NE(log.find("Did not receive a valid response from GetSchools!"), std::string::npos);
    EXPECT_NE(log.find("GetSchools response contained no data!"), std::string::npos);
    EXPECT_NE(log.find("Failed to send GetSchools to the server"), std::string::npos);
}

}  // namespace
