// Indexes on the columns the library model searches by (a product's records by EAN, a row's
// parents in the link table), which the schema does not give. Without them every lookup of a
// product reads whole tables, so opening a library of N books costs N*N.
#pragma once

namespace QZInternal {
class Librarian;
}

namespace QZClient {

class SearchIndexes {
  public:
    // Makes the indexes once per database the librarian opens; a failure is logged and only
    // costs speed.
    static void Ensure(QZInternal::Librarian& lib);
};

}  // namespace QZClient
