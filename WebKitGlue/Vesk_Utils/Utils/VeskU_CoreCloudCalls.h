// The calls of the core-cloud API (account and products), of the stack's start-up and of the
// host that the library services make. The start-up and core-cloud units define the first
// ones, each program its VeskUH_ hooks; until those units are part of a program, it supplies
// its own (the tests do, over the real library model).
#pragma once

#include <list>
#include <string>

#include "Account.h"
#include "Product.h"
#include "ReturnCode.h"

// The local account holds an account token.
bool VeskCC_IsSignedIn();
// The local user record completed from the service, stored again.
ReturnCode VeskCC_GetCloudUserInfo(QZClient::AccountInfo& info);

// Adds the file as a sideloaded product (date: seconds, 0 for now) and fills product.
ReturnCode VeskCC_AddSideLoadedContent(const std::string& path, long date,
                                       QZClient::Product& product);
// A soft delete that the next synchronisation reports, with the product's file.
ReturnCode VeskCC_RemoveProduct(const std::string& ean);
// The sideloaded product's records for good, then its file.
ReturnCode VeskCC_RemoveSideLoadedContent(const std::string& ean);
// True when the EAN has a library item; product is then that product.
bool VeskCC_GetProductByEan(const std::string& ean, QZClient::Product& product);
int VeskCC_GetAllNonSideloadedProducts(std::list<QZClient::Product>& products);
int VeskCC_GetAllSideloadedProducts(std::list<QZClient::Product>& products);
int VeskCC_GetAllLendOffers(std::list<QZClient::Product>& products);

// Takes the stack down; dropTables empties the local store first (sign-out).
void VeskU_ShutdownExternalComponents(bool forIndexing, bool dropTables);

// The host's EAN for a file it knows; empty when it knows none.
std::string VeskUH_GetSideloadedEan(const std::string& path);
