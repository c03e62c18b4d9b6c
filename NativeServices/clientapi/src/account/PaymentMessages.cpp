/*
 * Converts between the protobuf messages of the purchase schema and the records that hold their
 * values as text under string keys. Towards a record, fields are copied one by one and numbers are
 * printed as decimal text; towards a message, the Fill methods read each key back and parse the
 * numbers. The methods share no state, and the bool parameters decide which fields are left out. A
 * new field needs its line in both directions to survive a round trip.
 */
#include "PaymentMessages.h"

#include "AccountNumbers.h"
#include "Logger.h"
#include "accounts/Purchase.pb.h"

namespace QZClient {

namespace {

std::string text(const ServerObject& record, const std::string& key) {
    return record.getValue(key);
}

}  // namespace

PaymentType PaymentMessages::Card(const account::PaymentTypeV1& card) {
    namespace K = PaymentTypeParams;
    PaymentType record;
    record.m_values[K::firstName] = card.firstname();
    record.m_values[K::lastName] = card.lastname();
    record.m_values[K::company] = card.company();
    record.m_values[K::cardNumber] = card.cardnumber();
    record.m_values[K::cvs] = card.cvs();
    // Printed without padding: month 7 becomes "7", not "07".
    record.m_values[K::expiredMonth] = QZUtil::format("%d", card.expiredmonth());
    record.m_values[K::expiredYear] = QZUtil::format("%d", card.expiredyear());
    record.m_values[K::type] = card.type();
    // default is a C++ keyword, so the generated accessor ends in an underscore, while the
    // record's key stays "default".
    record.m_values[K::_default] = QZUtil::format("%d", card.default_());
    record.m_values[K::paymentId] = card.paymentid();
    return record;
}

Address PaymentMessages::BillingAddress(const account::AddressV1& address, bool withCheckSum) {
    namespace K = AddressParams;
    Address record;
    record.m_values[K::address1] = address.address1();
    record.m_values[K::address2] = address.address2();
    record.m_values[K::address3] = address.address3();
    record.m_values[K::city] = address.city();
    record.m_values[K::state] = address.state();
    record.m_values[K::zipCode] = address.zipcode();
    record.m_values[K::countryCode] = address.countrycode();
    record.m_values[K::phone] = address.phone();
    // The cast makes the argument match %lld on platforms where int64_t is a long.
    record.m_values[K::addressId] =
        QZUtil::format("%lld", static_cast<long long>(address.addressid()));
    record.m_values[K::firstName] = address.firstname();
    record.m_values[K::lastName] = address.lastname();
    record.m_values[K::nickName] = address.nickname();
    // Without the flag the key is missing from the record altogether, not present with an empty
    // text.
    if (withCheckSum) {
        record.m_values[K::checkSum] = address.checksum();
    }
    return record;
}

CCType PaymentMessages::CardType(const account::CCTypeV1& type) {
    CCType record;
    record.m_values[CCTypeParams::ccType] = type.cctype();
    record.m_values[CCTypeParams::ccName] = type.ccname();
    return record;
}

StateType PaymentMessages::State(const account::StateTypeV1& state) {
    StateType record;
    record.m_values[StateTypeParams::countryCode] = state.countrycode();
    record.m_values[StateTypeParams::stateCode] = state.statecode();
    record.m_values[StateTypeParams::stateName] = state.statename();
    return record;
}

CountryType PaymentMessages::Country(const account::CountryTypeV1& country) {
    CountryType record;
    record.m_values[CountryTypeParams::countryCode] = country.countrycode();
    record.m_values[CountryTypeParams::countryName] = country.countryname();
    return record;
}

void PaymentMessages::FillCard(const PaymentType& record, bool withPaymentId,
                               account::PaymentTypeV1* card) {
    namespace K = PaymentTypeParams;
    card->set_firstname(text(record, K::firstName));
    card->set_lastname(text(record, K::lastName));
    card->set_company(text(record, K::company));
    card->set_cardnumber(text(record, K::cardNumber));
    card->set_cvs(text(record, K::cvs));
    // A record without a month sends -1, while one that Card made from an unset field holds "0"
    // and sends 0.
    card->set_expiredmonth(Number(text(record, K::expiredMonth)));
    card->set_expiredyear(Number(text(record, K::expiredYear)));
    card->set_type(text(record, K::type));
    card->set_default_(Number(text(record, K::_default)));
    if (withPaymentId) {
        card->set_paymentid(text(record, K::paymentId));
    }
}

void PaymentMessages::FillAddress(const Address& record, bool full, account::AddressV1* address) {
    namespace K = AddressParams;
    address->set_address1(text(record, K::address1));
    address->set_address2(text(record, K::address2));
    address->set_address3(text(record, K::address3));
    address->set_city(text(record, K::city));
    address->set_state(text(record, K::state));
    address->set_zipcode(text(record, K::zipCode));
    address->set_countrycode(text(record, K::countryCode));
    address->set_phone(text(record, K::phone));
    // For a new address these four fields of the message are left untouched.
    if (full) {
        // A text without digits gives 0.
        address->set_addressid(static_cast<int64_t>(record.getValue(K::addressId).getUInt64()));
        address->set_firstname(text(record, K::firstName));
        address->set_lastname(text(record, K::lastName));
        address->set_nickname(text(record, K::nickName));
    }
}

// Keeps an absent number apart from a zero: "" gives -1, "0" gives 0 and "08" gives 8.
int PaymentMessages::Number(const std::string& value) {
    return value.empty() ? -1 : AccountNumbers::LeadingInt(value);
}

}  // namespace QZClient
