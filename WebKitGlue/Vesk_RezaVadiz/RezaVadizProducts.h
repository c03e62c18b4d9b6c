// The core-cloud API's product calls: adding and removing products, the store's purchase and
// description, look-ups, the fixed lists of the library (everything, bought, sideloaded, lend
// offers) and archiving with the library change map.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "Product.h"
#include "ReturnCode.h"
#include "SortCriteria.h"
#include "StoreProduct.h"
#include "SyncService.h"

ReturnCode VeskCC_AddSideLoadedContent(const std::string& path, long date,
                                       QZClient::Product& product);
ReturnCode VeskCC_PurchaseProduct(const std::string& ean, std::string& receiptId);
ReturnCode VeskCC_GetStoreProductByEan(const std::string& ean, QZClient::StoreProduct& product);
ReturnCode VeskCC_RemoveProduct(const std::string& ean);
ReturnCode VeskCC_RemoveSideLoadedContent(const std::string& ean);

// True, with product set, when the EAN has a live library item.
bool VeskCC_GetProductByEan(const std::string& ean, QZClient::Product& product);
// "AssetPath" names an existing file.
bool VeskCC_IsProductDownloaded(QZClient::Product& product);
// The first live item, not of a subscription, with an image of that URL (a LIKE pattern).
bool VeskCC_GetProductByImageUrl(const std::string& url, QZClient::Product& product);

// Each replaces products and answers their number. A term "field <> value" of these lists also
// holds where the field is absent.
// Live products of the library proper (no lend offers), in the caller's sort.
int VeskCC_FetchAllProducts(std::list<QZClient::Product>& products, QZClient::SortCriteria sort);
int VeskCC_GetAllNonSideloadedProducts(std::list<QZClient::Product>& products);
int VeskCC_GetAllSideloadedProducts(std::list<QZClient::Product>& products);
int VeskCC_GetAllLendOffers(std::list<QZClient::Product>& products);

// The products of the EANs in the library (archive) or archived (unarchive) change status;
// each one changed goes under "productUpdated". Archiving deletes a bought book's file (a
// sideloaded one keeps its). Always 1000.
ReturnCode VeskCC_ArchiveProducts(const std::vector<std::string>& eans,
                                  QZClient::LibraryChangeMap& changes);
ReturnCode VeskCC_UnarchiveProducts(const std::vector<std::string>& eans,
                                    QZClient::LibraryChangeMap& changes);
