// The payment records to and from their messages of the schema.
#pragma once

#include <string>

#include "Address.h"
#include "CCType.h"
#include "CountryType.h"
#include "PaymentType.h"
#include "StateType.h"

namespace account {
class AddressV1;
class CCTypeV1;
class CountryTypeV1;
class PaymentTypeV1;
class StateTypeV1;
}  // namespace account

namespace QZClient {

class PaymentMessages {
  public:
    // A record made from a message holds every key of its kind: absent texts are empty,
    // absent numbers "0".
    static PaymentType Card(const account::PaymentTypeV1& card);
    static Address BillingAddress(const account::AddressV1& address, bool withCheckSum);
    static CCType CardType(const account::CCTypeV1& type);
    static StateType State(const account::StateTypeV1& state);
    static CountryType Country(const account::CountryTypeV1& country);

    // The request parts. A new card sends no payment id, a new address no id, names or
    // nickname; neither ever sends a checksum or the card's address id.
    static void FillCard(const PaymentType& record, bool withPaymentId,
                         account::PaymentTypeV1* card);
    static void FillAddress(const Address& record, bool full, account::AddressV1* address);

    // A number of a record: -1 for the empty text, else as atoi reads it, within int's range.
    static int Number(const std::string& text);
};

}  // namespace QZClient
