// Statement building for the table write: from a dialect, a table name and a row (column name
// to value) to the SQL text and its ordered parameters. Pure functions, no connection
// involved, safe from any thread.
//
// Names (table and columns) are quoted for the dialect: back-quotes for MySQL, double quotes
// for PostgreSQL and SQL Server. A name with "." is quoted part by part, so "sales.orders"
// addresses the table orders of the schema sales, and a quote character inside a name is
// doubled, so no name can end its quotes early. Values never enter the SQL text: they are
// bound as parameters, written "?" (MySQL), "$n" (PostgreSQL) or "@pn" (SQL Server), n
// counting from 1. Columns come in ascending byte order of their names.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace vandrel::db {

enum class Dialect { kMySQL, kPostgres, kSQLServer };

// A value bound to a placeholder. Row values are texts or numbers; the key value of an
// insert-or-update may also be a boolean, or null when the node names no key column. Whole
// 64-bit numbers (job keys) have their own kind: a double holds them exactly only up to 2^53.
using Param = std::variant<std::monostate, std::string, double, bool, int64_t>;

// Column name to value. std::string orders its keys by unsigned bytes: the column order of
// every statement.
using Row = std::map<std::string, Param>;

struct Statement {
  std::string sql;
  std::vector<Param> params;  // in placeholder order
  // The SQL with every placeholder replaced by its value written as a literal: for the
  // statement log only, never executed.
  std::string explained;
};

// Writes a statement's SQL and its explained twin side by side, so that the statement log shows
// exactly the statement that runs, whatever characters the names contain.
class StatementBuilder {
 public:
  explicit StatementBuilder(Dialect dialect) : dialect_(dialect) {}

  Dialect dialect() const { return dialect_; }
  // SQL text as it is, in both.
  void Text(std::string_view text);
  // A name quoted for the dialect.
  void Name(std::string_view name);
  // The dialect's placeholder for the next parameter, `value` in the explained text.
  void Placeholder(const Param& value);
  // "(name,name,...)" with the row's column names.
  void NameList(const Row& row);
  // "(placeholder,...)" with the row's values in column order.
  void ValueList(const Row& row);
  Statement Take() { return std::move(st_); }

 private:
  const Dialect dialect_;
  Statement st_;
};

// INSERT INTO table (columns) VALUES (placeholders).
// Fails when the row is empty or a name contains a NUL character.
Result<Statement> BuildInsert(Dialect dialect, std::string_view table, const Row& row);

// Inserts `row` plus the key column, or, when a row with the same key exists, sets the row's
// other columns of that row to the new values: ON DUPLICATE KEY UPDATE (MySQL), ON CONFLICT
// (key) DO UPDATE (PostgreSQL), or one MERGE WITH (UPDLOCK, HOLDLOCK) keyed on the key column
// (SQL Server). A key column that also appears in `row` takes the key's value and is not
// updated. When the key is the row's only column, an existing row is left as it is: the key
// assigned to itself (MySQL), DO NOTHING (PostgreSQL), a MERGE without WHEN MATCHED (SQL
// Server).
// Fails when the row is empty or a name contains a NUL character.
Result<Statement> BuildUpsert(Dialect dialect, std::string_view table, const Row& row,
                              const std::string& key_column, const Param& key_value);

// Several rows in one statement: INSERT INTO table (columns) VALUES (row),(row),... and the
// insert-or-update of `rows` keyed on `key_column`, which every row holds (the key is not
// updated; the clause as BuildUpsert writes it). For one row each statement is the one
// BuildInsert or BuildUpsert writes. An insert-or-update must not hold two rows with the same
// key: PostgreSQL and SQL Server refuse to touch one row twice in a statement.
// Fails when `rows` is empty, the rows differ in their columns, or as the one-row builders do.
Result<Statement> BuildInsertRows(Dialect dialect, std::string_view table,
                                  std::span<const Row* const> rows);
Result<Statement> BuildUpsertRows(Dialect dialect, std::string_view table,
                                  std::span<const Row* const> rows, const std::string& key_column);

// The name quoted for the dialect, part by part around ".".
std::string QuoteName(Dialect dialect, std::string_view name);

// A value as the statement log writes it: texts in single quotes (inner ones doubled),
// numbers in their shortest form, true/false, NULL.
std::string ExplainParam(const Param& param);

}  // namespace vandrel::db
