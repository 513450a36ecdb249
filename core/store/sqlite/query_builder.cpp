/*
 * Joins the column names once, in the constructor, so that one builder can make several SELECT
 * texts that differ in table, WHERE and order.
 */
#include "core/store/sqlite/query_builder.h"

#include "core/foundation/base/string_format.h"

namespace qv {

CQueryBuilder::CQueryBuilder(const char* const* columns, int count) {
  StringImplode(&columns_, columns, count, ", ");
}

std::string CQueryBuilder::Build(const char* table, const char* where, const char* order_by) const {
  // Empty counts as null: a WHERE or ORDER BY with nothing after it would not parse.
  bool has_where = where != nullptr && where[0] != '\0';
  bool has_order = order_by != nullptr && order_by[0] != '\0';
  std::string sql = "SELECT " + columns_;
  if (has_where && has_order) {
    StringAppendFormat(&sql, " FROM %s WHERE %s ORDER BY %s ", table, where, order_by);
  } else if (has_where) {
    StringAppendFormat(&sql, " FROM %s WHERE %s ", table, where);
  } else if (has_order) {
    StringAppendFormat(&sql, " FROM %s ORDER BY %s ", table, order_by);
  } else {
    StringAppendFormat(&sql, " FROM %s ", table);
  }
  return sql;
}

}  // namespace qv
