// The user's school and the schools the service offers.
#include "Account.h"
#include "AccountCall.h"
#include "Logger.h"
#include "accounts/KivoStudy.pb.h"

namespace QZClient {

// Sets the school at the service only; the school texts in the local user record are not updated
// here.
ReturnCode Account::SetSchool(int schoolId) {
    AccountCall call(__func__, "SetSchool", false);
    account::SetSchoolRequestV1 request;
    request.set_schoolid(schoolId);
    call.LogMessage(QZUtil::kLogLevel_Debug,
                    "Sending SetSchoolRequest to server, SetSchoolRequestV1:\n%s", request);
    account::SetSchoolResponseV1 reply;
    ReturnCode result =
        call.Exchange(request, reply, "Failed to send SetSchools to the server",
                      kReturnCode_IllegalArgumentException,
                      "Did not receieve a valid response from SetSchools! Did you provide the "
                      "correct School ID?");
    if (result.failed()) {
        return result;
    }
    call.LogMessage(QZUtil::kLogLevel_Debug, "received SetSchoolsResponseV1:\n%s", reply);
    // A readable reply is not yet a success: status 1 is the one value accepted, and with any
    // other the caller gets a generic error although the exchange itself worked.
    if (reply.status() != 1) {
        return call.Fail(QZ_RC(kReturnCode_GenericErrorException), "Failed to set school!");
    }
    return result;
}

// Appends the offered schools to the caller's list without clearing it, so a second call with the
// same list repeats them. The list is touched only after all checks have passed.
ReturnCode Account::GetSchools(std::list<School>& schools) {
    AccountCall call(__func__, "GetSchools", false);
    account::GetSchoolsRequestV1 request;
    call.LogMessage(QZUtil::kLogLevel_Debug,
                    "sending GetSchoolsRequest to server, GetSchoolsRequestV1:\n%s", request);
    account::GetSchoolsResponseV1 reply;
    ReturnCode result = call.Exchange(request, reply, "Failed to send GetSchools to the server",
                                      kReturnCode_IllegalArgumentException,
                                      "Did not receive a valid response from GetSchools!");
    if (result.failed()) {
        return result;
    }
    // Unlike the card and address listings, an empty list is an error here, so a caller that gets
    // a success has at least one new entry.
    if (reply.schools_size() == 0) {
        return call.Fail(QZ_RC(kReturnCode_NotFoundException),
                         "GetSchools response contained no data!");
    }
    for (const account::SchoolTypeV1& entry : reply.schools()) {
        School school;
        // School values are texts by key, so the numeric id is stored in decimal: 42 becomes "42".
        school.m_values[SchoolParams::id] = QZUtil::format("%d", entry.id());
        school.m_values[SchoolParams::name] = entry.name();
        school.m_values[SchoolParams::state] = entry.state();
        school.m_values[SchoolParams::country] = entry.country();
        schools.push_back(school);
    }
    return result;
}

}  // namespace QZClient
