// The e-book vendor account linked to a study account.
#pragma once

#include <string>

#include "ServerObject.h"

namespace QZClient {

namespace AdobeAccountParams {
inline const std::string linkID = "linkID";
inline const std::string adobeID = "adobeID";
}  // namespace AdobeAccountParams

class AdobeAccount : public ServerObject {
  public:
    std::string getLinkID() const { return getValue(AdobeAccountParams::linkID); }
    std::string getAdobeID() const { return getValue(AdobeAccountParams::adobeID); }
};

}  // namespace QZClient
