// The study account as the service reports it: its school and the linked vendor account.
#pragma once

#include "AccountNumbers.h"
#include "AdobeAccount.h"
#include "School.h"

namespace QZClient {

class KivoStudyAccount {
  public:
    // The numbers read as atoi reads them; 0 when absent.
    int getSchoolID() const { return AccountNumbers::LeadingInt(school.getId()); }
    int getAdobeLinkID() const { return AccountNumbers::LeadingInt(adobeAccount.getLinkID()); }

    School school;
    AdobeAccount adobeAccount;
};

}  // namespace QZClient
