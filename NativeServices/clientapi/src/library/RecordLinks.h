// Children of stored records through the store's link table: the single child under a field
// name (found, or made, linked and committed), the titles rows and the descendants of a kind.
#pragma once

#include <list>
#include <string>

namespace QZClient {

class RecordLinks {
  public:
    // The first child (byte-wise smallest identifier) under the field, or empty. Makes nothing.
    static std::string FirstChild(const std::string& parentType, const std::string& parentId,
                                  const std::string& field);

    // The first child under the field; when there is none, a new row of the child type linked
    // under the field and committed. Lookup and creation run under one hold of the librarian
    // lock, so threads asking at once share one child.
    static std::string FindOrCreateChild(const std::string& parentType, const std::string& parentId,
                                         const std::string& childType, const std::string& field);

    // Appends the texts of the parent's title rows in identifier order.
    static void AppendTitles(const std::string& parentType, const std::string& parentId,
                             std::list<std::string>& titles);

    // Appends a view of every descendant of the child type: depth first, children in
    // identifier order, each before its own children.
    template <typename View>
    static void AppendDescendants(const std::string& parentType, const std::string& parentId,
                                  const std::string& childType, std::list<View>& views) {
        for (const std::string& id : Descendants(parentType, parentId, childType)) {
            views.push_back(View(id));
        }
    }

  private:
    static std::list<std::string> Descendants(const std::string& parentType,
                                              const std::string& parentId,
                                              const std::string& childType);
};

}  // namespace QZClient
