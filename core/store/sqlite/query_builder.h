// The text of one SELECT under construction.
#ifndef QV_CORE_STORE_SQLITE_QUERY_BUILDER_H_
#define QV_CORE_STORE_SQLITE_QUERY_BUILDER_H_

#include <string>

namespace qv {

// "SELECT <columns> FROM <table> [WHERE <where> ][ORDER BY <order by> ]". The WHERE text carries
// no values: they are bound.
class CQueryBuilder {
 public:
  CQueryBuilder(const char* const* columns, int count);

  // where and order_by may be null or empty, which leaves their clause out.
  std::string Build(const char* table, const char* where, const char* order_by) const;

 private:
  std::string columns_;
};

}  // namespace qv

#endif  // QV_CORE_STORE_SQLITE_QUERY_BUILDER_H_
