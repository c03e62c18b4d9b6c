// The store's calls of the product collection: purchase, and the product details kept as
// temporary rows.
#include <memory>

#include "CloudRequest.h"
#include "GPBParser.h"
#include "KVTree.h"
#include "Librarian.h"
#include "Products.h"
#include "SyncService.h"
#include "accounts/Purchase.pb.h"
#include "product/ProductInfoV2.pb.h"

namespace QZClient {

using QZInternal::Librarian;

namespace {

std::string attribute(const KVTree& node, const std::string& name) {
    if (!node.m_attributes) {
        return std::string();
    }
    auto found = node.m_attributes->find(name);
    return found == node.m_attributes->end() ? std::string() : found->second;
}

// Contributors of a store product get identifiers of that product's own: by their names and
// role alone, the temporary rows would take over the contributor rows that library books share
// under those identifiers, and the books would lose them when temporary rows are flushed.
void scopeContributors(KVTree& product) {
    if (!product.m_children) {
        return;
    }
    const std::string scope = ObjectTypes::StoreProduct + "/" + attribute(product, "ean") + "/";
    for (auto& child : *product.m_children) {
        KVTree* node = child.second;
        if (!node || node->m_name != ObjectTypes::Contributor) {
            continue;
        }
        if (!node->m_attributes) {
            node->m_attributes = new std::map<std::string, std::string>();
        }
        namespace C = ContributorParams;
        (*node->m_attributes)["qz_uid"] =
            scope + attribute(*node, C::lastName) + "@" + attribute(*node, C::firstName) + "@" +
            attribute(*node, C::middleName) + "@" + attribute(*node, C::role);
    }
}

}  // namespace

ReturnCode Products::PurchaseProduct(const std::string& ean, const std::string& receiptId) {
    CloudRequest call("Products", "PurchaseProduct", "Purchase", 1);
    if (ean.empty()) {
        call.Log(QZUtil::kLogLevel_Error, "EAN is empty!");
        return ReturnCode(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
    }
    account::PurchaseRequestV1 request;
    request.set_ean(ean);
    request.set_receiptid(receiptId);
    call.LogMessage(QZUtil::kLogLevel_Debug,
                    "sending Purchase request to server, PurchaseRequestV1:\n%s", request);
    ReturnCode result = call.Send(request, "Problems sending Purchase to the server");
    if (result.failed()) {
        return result;
    }
    account::PurchaseResponseV1 reply;
    if (!call.Read(reply)) {
        call.Log(QZUtil::kLogLevel_Error, "Did not receive a valid response from Purchase!");
        return ReturnCode(kReturnCode_NotFoundException, __FILE__, __LINE__);
    }
    call.LogMessage(QZUtil::kLogLevel_Debug, "received PurchaseResponseV1:\n%s", reply);
    return result;
}

ReturnCode Products::FetchProductDetails(const std::string& ean, StoreProduct& product) {
    if (ean.empty()) {
        return ReturnCode(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
    }
    CloudRequest call("Products", "FetchProductDetails", "ProductDetails", 2);
    productinfo::ProductDetailsRequestV2 request;
    request.set_ean(ean);
    call.LogMessage(QZUtil::kLogLevel_Debug,
                    "sending ProductDetails request to server, ProductDetailsRequestV2:\n%s",
                    request);
    ReturnCode result =
        call.Send(request, "problems sending ProductDetailsRequestV2 to the server");
    if (result.failed()) {
        return result;
    }
    productinfo::ProductDetailsResponseV2 reply;
    if (!call.Read(reply)) {
        call.Log(QZUtil::kLogLevel_Error, std::string());
        return ReturnCode(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
    }
    call.LogMessage(QZUtil::kLogLevel_Info, "received ProductDetailsResponseV2:\n%s", reply);

    std::unique_ptr<KVTree> tree;
    if (reply.has_product()) {
        GPBParser parser;
        parser.ReadGPBMessage(reply.product(), nullptr, std::string());
        tree.reset(parser.m_root);  // none when the product lacks a required field
    }
    // From the commit to the lookup under one hold: the emptying of the row cache would drop
    // what another thread wrote in between.
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    Librarian& lib = guard;
    ReturnCode committed = lib.commit(true);
    if (committed.failed()) {
        committed.Log("Products", QZUtil::kLogLevel_Error);
        return committed;
    }
    if (tree) {
        scopeContributors(*tree);
        QZInternal::SyncService::GetInstance()->AddUids(*tree, std::string());
        lib.takeFromNode(*tree, true);
        ReturnCode saved = lib.commitSync();
        lib.clear();
        if (saved.failed()) {
            saved.Log("Products", QZUtil::kLogLevel_Error);
            return saved;
        }
    }
    std::string uid =
        lib.findFirst(QZInternal::FindCriteria(ObjectTypes::StoreProduct, "ean", ean));
    if (uid.empty()) {
        return ReturnCode(kReturnCode_NotFoundException, std::string(), -1);
    }
    product = StoreProduct(ean, uid);
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

}  // namespace QZClient
