// The provider of one tree's database "<uuid>.db", holding that tree's File table.
#ifndef QV_CORE_STORE_CONTENT_TREE_PROVIDER_H_
#define QV_CORE_STORE_CONTENT_TREE_PROVIDER_H_

#include <string>

#include "core/store/content/content_provider.h"

namespace qv {

// Thread contract as ContentProvider.
class TreeProvider : public ContentProvider {
 public:
  static constexpr const char* AUTHORITY = "TreeProvider";

  explicit TreeProvider(const std::string& tree_uuid);
  // The same tree's provider over another file of the folder: a database being built that takes
  // the place of "<uuid>.db" only once it is whole.
  TreeProvider(const std::string& tree_uuid, const std::string& file_name);

  // Opens or creates folder/<uuid>.db (or the file named at construction); the folder must exist. A
  // uuid that is not in the 8-4-4-4-12 lower-case hex form is refused (ERR_INVALID_UUID) before any
  // file is touched: it becomes a file name, and may have come from a peer.
  [[nodiscard]] err_t OnCreate(const std::string& folder) override;
  // "TreeProvider/<uuid>"
  const std::string& GetAuthority() const override { return authority_; }
  // Every URI of a tree provider addresses its File table.
  const char* GetTable(const Uri& uri) override;
  bool OnCreateDatabase() override;
  // Tree databases have had one schema so far: nothing to migrate.
  bool OnUpgradeDatabase(int version) override;

  virtual bool UriMatch(const Uri& uri) const { return uri.GetAuthority() == authority_; }
  virtual bool AuthorityMatch(const std::string& authority) const {
    return authority == authority_;
  }

  const std::string& tree_uuid() const { return tree_uuid_; }

 private:
  std::string tree_uuid_;
  std::string file_name_;
  std::string authority_;
};

}  // namespace qv

#endif  // QV_CORE_STORE_CONTENT_TREE_PROVIDER_H_
