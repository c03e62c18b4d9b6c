// The study account, its creation, and redeeming access codes.
#include <gtest/gtest.h>

#include "AccountTestSupport.h"
#include "accounts/KivoStudy.pb.h"

namespace {

namespace P = QZClient::AccountInfoParams;
using QZClient::KivoStudyAccount;

// Covers reading a study account, creating one, and redeeming an access code, each with good
// replies, incomplete ones and failures. Scripted replies are used up one per call, so the order
// of the calls has to match the order of the list. The tests share a rule: a successful reply
// replaces the earlier values, with defaults for fields it lacks, while a failure leaves the
// caller's record, the stored values or the output string as they were.
class StudyTest : public accounttest::AccountFixture {};

TEST_F(StudyTest, TheStudyAccountHoldsExactlyTheReplysSixKeys) {
    account::GetKivoStudyAccountResponseV1 full;
    // A negative id has to survive both as text and as a number, as the two checks on it below
    // show.
    full.mutable_school()->set_id(-12);
    full.mutable_school()->set_name("North College");
    full.mutable_school()->set_state("NY");
    full.mutable_school()->set_country("US");
    full.mutable_adobeaccount()->set_linkid(31);
    full.mutable_adobeaccount()->set_adobeid("vendor@example.org");
    account::GetKivoStudyAccountResponseV1 schoolOnly;
    schoolOnly.mutable_school()->set_id(5);
    server.ScriptCommand("GetKivoStudyAccount",
                         std::vector<envelope::EnvelopeResponseV1>{
                             Reply(full), Reply(schoolOnly), RawReply(""),
                             RawReply("\x0a\x20short"), ServiceError("XY0005", false)});

    KivoStudyAccount study;
    // Entries left from earlier use must disappear. The count of six, four for the school and two
    // for the Adobe account, would be eight if they were merged with the reply.
    study.school.m_values["stale"] = "x";
    study.adobeAccount.m_values["stale"] = "y";
    ASSERT_EQ(account().GetKivoStudyAccount(study), kReturnCode_OK);
    EXPECT_EQ(study.school.m_values.size() + study.adobeAccount.m_values.size(), 6u);
    EXPECT_EQ(study.school.getId(), "-12");
    EXPECT_EQ(study.getSchoolID(), -12);
    EXPECT_EQ(study.school.getName(), "North College");
    EXPECT_EQ(study.school.getCountry(), "US");
    EXPECT_EQ(study.adobeAccount.getLinkID(), "31");
    EXPECT_EQ(study.getAdobeLinkID(), 31);
    EXPECT_EQ(study.adobeAccount.getAdobeID(), "vendor@example.org");

    // The same record is passed again, so the defaults below also prove that the values of the
    // first reply are gone: link id 31 becomes "0" and the Adobe id becomes empty.
    ASSERT_EQ(account().GetKivoStudyAccount(study), kReturnCode_OK);
    EXPECT_EQ(study.adobeAccount.getLinkID(), "0");
    EXPECT_EQ(study.adobeAccount.getAdobeID(), "");
    EXPECT_EQ(study.getAdobeLinkID(), 0);
    EXPECT_EQ(study.school.getName(), "");
    // Both keys exist even though the reply had no Adobe account at all, so a reader finds
    // defaults and not missing entries.
    EXPECT_EQ(study.adobeAccount.m_values.size(), 2u);

    // Failures keep what the record held.
    EXPECT_EQ(account().GetKivoStudyAccount(study), kReturnCode_NotFoundException);
    EXPECT_EQ(account().GetKivoStudyAccount(study), kReturnCode_NotFoundException);
    EXPECT_EQ(account().GetKivoStudyAccount(study).GetErrorCode(), "XY0005");
    // The id 5 comes from the second reply, the last one that succeeded before the three failures.
    EXPECT_EQ(study.school.getId(), "5");
    std::string log = ClientLog();
    EXPECT_NE(log.find("Did not receive a valid response from GetKivoStudyAccount!"),
              std::string::npos);
    EXPECT_NE(log.find("Failed to send GetKivoStudyAccount to the server"), std::string::npos);
}

// Three of the stored values, both names and the country, come from the arguments, and two, the
// link id and the Adobe email, from the reply. The account's own email and password are not
// touched.
TEST_F(StudyTest, CreatingAStudyAccountSendsAllFiveAndStoresFive) {
    SignedIn();
    account::CreateKivoStudyAccountResponseV1 reply;
    reply.mutable_adobeaccount()->set_linkid(77);
    reply.mutable_adobeaccount()->set_adobeid("linked@example.org");
    account::CreateKivoStudyAccountResponseV1 linkOnly;
    // Leaves the Adobe id out, so that the second call can show the email stored by the first
    // being emptied and not kept.
    linkOnly.mutable_adobeaccount()->set_linkid(-3);
    server.ScriptCommand(
        "CreateKivoStudyAccount",
        std::vector<envelope::EnvelopeResponseV1>{Reply(reply), Reply(linkOnly), RawReply("")});
    ASSERT_EQ(
        account().CreateKivoStudyAccount("sent@example.org", "Study-Password-9", "", "", "DE"),
        kReturnCode_OK);
    auto sent = Requests<account::CreateKivoStudyAccountRequestV1>("CreateKivoStudyAccount");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].adobeid(), "sent@example.org");
    EXPECT_EQ(sent[0].password(), "Study-Password-9");
    // Empty names are still set in the request. Their presence is checked because an empty text
    // alone would look the same as a field left out.
    EXPECT_TRUE(sent[0].has_firstname());
    EXPECT_TRUE(sent[0].has_lastname());
    EXPECT_EQ(sent[0].country(), "DE");
    EXPECT_EQ(Stored(P::firstName), "");
    EXPECT_EQ(Stored(P::lastName), "");
    EXPECT_EQ(Stored(P::countryCode), "DE");
    EXPECT_EQ(Stored(P::adobeLinkId), "77");
    EXPECT_EQ(Stored(P::adobeEmail), "linked@example.org");
    // Nothing else changed.
    EXPECT_EQ(Stored(P::email), "reader@example.org");
    EXPECT_EQ(Stored(P::password), "Reader-Password-1");
    EXPECT_TRUE(account().IsSignedIn());

    ASSERT_EQ(account().CreateKivoStudyAccount("sent@example.org", "Study-Password-9", "Ann",
                                               "Reader", "FR"),
              kReturnCode_OK);
    EXPECT_EQ(Stored(P::adobeLinkId), "-3");
    EXPECT_EQ(Stored(P::adobeEmail), "");
    EXPECT_EQ(account().CreateKivoStudyAccount("x@example.org", "p", "Zed", "Zed", "IT"),
              kReturnCode_IllegalArgumentException);
    EXPECT_EQ(Stored(P::countryCode), "FR");  // nothing stored on a failure
    std::string log = ClientLog();
    EXPECT_NE(log.find("received CreateKivoStudyAccountResponseV1:"), std::string::npos);
    EXPECT_NE(log.find("Did not receieve a valid response from CreateKivoStudyAccount!"),
              std::string::npos);
    EXPECT_EQ(log.find("Study-Password-9"), std::string::npos);
    // The database file is read only once the client has been stopped.
    Stop();
    EXPECT_EQ(DatabaseBytes().find("Study-Password-9"), std::string::npos);
}

TEST_F(StudyTest, Redemption) {
    // Builds a reply whose flag can be true, false or not set at all; a null ean leaves that field
    // out.
    auto redeemed = [](bool present, bool value, const char* ean) {
        account::RedeemAccessCodeResponseV1 reply;
        if (present) {
            reply.set_isredeem(value);
        }
        if (ean) {
            reply.set_ean(ean);
        }
        return Reply(reply);
    };
    struct Case {
        envelope::EnvelopeResponseV1 reply;
        QZReturnCode code;
        const char* ean;  // afterwards
    };
    // Only a flag that is set and true counts as success. In the second row a success without an
    // ean empties the caller's string, while in the fourth an unset flag fails although an ean was
    // sent.
    const Case cases[] = {
        {redeemed(true, true, "9780000000001"), kReturnCode_OK, "9780000000001"},
        {redeemed(true, true, nullptr), kReturnCode_OK, ""},
        {redeemed(true, false, "9780000000002"), kReturnCode_GenericErrorException, "kept"},
        {redeemed(false, false, "9780000000003"), kReturnCode_GenericErrorException, "kept"},
        {RawReply(""), kReturnCode_IllegalArgumentException, "kept"},
        {ServiceError("XY0006", false), kWebserviceError_SERVER_ERROR, "kept"},
    };
    for (const Case& c : cases) {
        server.ScriptCommand("RedeemAccessCode", c.reply);
        // Starts from a known text in each round, so an untouched string can be told from one that
        // was emptied.
        std::string ean = "kept";
        ReturnCode rc = account().RedeemAccessCode("ACCESS-CODE-5521", ean);
        EXPECT_EQ(rc, c.code) << c.ean;
        EXPECT_EQ(ean, c.ean);
        if (c.code == kReturnCode_GenericErrorException) {
            EXPECT_EQ(rc.GetInfo(), "Failed to redeem!");
        }
    }
    EXPECT_EQ(Requests<account::RedeemAccessCodeRequestV1>("RedeemAccessCode")[0].accesscode(),
              "ACCESS-CODE-5521");
    // Forgets the six requests made so far, so that the check for no commands speaks only about
    // the empty access code.
    server.ClearRecords();
    std::string ean = "kept";
    EXPECT_EQ(account().RedeemAccessCode("", ean), kReturnCode_IllegalArgumentException);
    EXPECT_EQ(ean, "kept");
    EXPECT_TRUE(server.commands().empty());
    std::string log = ClientLog();
    EXPECT_NE(log.find("sending RedeemAccessCode request to server, RedeemAccessCodeRequestV1:"),
              std::string::npos);
    EXPECT_NE(log.find("Failed to redeem!"), std::string::npos);
    EXPECT_NE(log.find("Access Code is empty! Please specify one."), std::string::npos);
    EXPECT_EQ(log.find("ACCESS-CODE-5521"), std::string::npos);
}

}  // namespace
