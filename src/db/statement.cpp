#include "db/statement.h"

#include <algorithm>

#include "json/codec.h"

namespace vandrel::db {
namespace {

using Builder = StatementBuilder;

// A NUL byte would cut the statement short in the C interfaces of the clients.
Error CheckNames(std::string_view table, const Row& row) {
  if (row.empty()) return Error("no columns to write");
  auto bad = [](std::string_view name) { return name.find('\0') != std::string_view::npos; };
  if (bad(table)) return Error("table name contains a NUL character");
  for (const auto& [column, value] : row) {
    if (bad(column)) return Error("column name contains a NUL character");
  }
  return {};
}

// INSERT INTO table (columns of the first row) VALUES (row),(row),...
void AppendInsert(Builder& b, std::string_view table, std::span<const Row* const> rows) {
  b.Text("INSERT INTO ");
  b.Name(table);
  b.Text(" ");
  b.NameList(*rows.front());
  b.Text(" VALUES ");
  bool first = true;
  for (const Row* row : rows) {
    if (!first) b.Text(",");
    first = false;
    b.ValueList(*row);
  }
}

// Every row has the first row's columns, in the same order.
Error CheckSameColumns(std::span<const Row* const> rows) {
  const Row& first = *rows.front();
  for (const Row* row : rows.subspan(1)) {
    if (row->size() != first.size() ||
        !std::equal(row->begin(), row->end(), first.begin(),
                    [](const auto& a, const auto& b) { return a.first == b.first; })) {
      return Error("the rows of one statement differ in their columns");
    }
  }
  return {};
}

// "a=<value of a>,b=<value of b>" for the columns to update, each value written by `value`.
template <class ValueOf>
void AppendAssignments(Builder& b, const Row& update, ValueOf value) {
  bool first = true;
  for (const auto& [column, unused] : update) {
    if (!first) b.Text(",");
    first = false;
    b.Name(column);
    b.Text("=");
    value(column);
  }
}

// SQL Server has no insert-or-update clause: one MERGE does both. UPDLOCK takes the key's
// range with an update lock at the match and HOLDLOCK keeps it to the end, so concurrent
// writes of one key queue at the match instead of deadlocking (shared locks upgraded from
// both sides) or both inserting. With nothing to update, a matched row is left as it is.
void AppendMerge(Builder& b, std::string_view table, const Row& update,
                 std::span<const Row* const> rows, const std::string& key_column) {
  const Row& full = *rows.front();
  b.Text("MERGE INTO ");
  b.Name(table);
  b.Text(" WITH (UPDLOCK, HOLDLOCK) AS \"target\" USING (VALUES ");
  bool first_row = true;
  for (const Row* row : rows) {
    if (!first_row) b.Text(",");
    first_row = false;
    b.ValueList(*row);
  }
  b.Text(") AS \"excluded\" ");
  b.NameList(full);
  b.Text(" ON \"target\".");
  b.Name(key_column);
  b.Text("=\"excluded\".");
  b.Name(key_column);
  if (!update.empty()) {
    b.Text(" WHEN MATCHED THEN UPDATE SET ");
    AppendAssignments(b, update, [&b](const std::string& column) {
      b.Text("\"excluded\".");
      b.Name(column);
    });
  }
  b.Text(" WHEN NOT MATCHED THEN INSERT ");
  b.NameList(full);
  b.Text(" VALUES (");
  bool first = true;
  for (const auto& [column, value] : full) {
    if (!first) b.Text(",");
    first = false;
    b.Text("\"excluded\".");
    b.Name(column);
  }
  b.Text(");");  // MERGE must end with a semicolon
}

}  // namespace

void StatementBuilder::Text(std::string_view text) {
  st_.sql += text;
  st_.explained += text;
}

void StatementBuilder::Name(std::string_view name) { Text(QuoteName(dialect_, name)); }

void StatementBuilder::Placeholder(const Param& value) {
  st_.params.push_back(value);
  const size_t n = st_.params.size();
  switch (dialect_) {
    case Dialect::kMySQL:
      st_.sql += '?';
      break;
    case Dialect::kPostgres:
      st_.sql += '$' + std::to_string(n);
      break;
    case Dialect::kSQLServer:
      st_.sql += "@p" + std::to_string(n);
      break;
  }
  st_.explained += ExplainParam(value);
}

void StatementBuilder::NameList(const Row& row) {
  Text("(");
  bool first = true;
  for (const auto& [column, value] : row) {
    if (!first) Text(",");
    first = false;
    Name(column);
  }
  Text(")");
}

void StatementBuilder::ValueList(const Row& row) {
  Text("(");
  bool first = true;
  for (const auto& [column, value] : row) {
    if (!first) Text(",");
    first = false;
    Placeholder(value);
  }
  Text(")");
}

std::string QuoteName(Dialect dialect, std::string_view name) {
  const char quote = dialect == Dialect::kMySQL ? '`' : '"';
  std::string out;
  out.reserve(name.size() + 2);
  out += quote;
  for (char c : name) {
    if (c == '.') {
      out += quote;
      out += '.';
      out += quote;
    } else {
      if (c == quote) out += quote;
      out += c;
    }
  }
  out += quote;
  return out;
}

std::string ExplainParam(const Param& param) {
  if (const auto* text = std::get_if<std::string>(&param)) {
    std::string out = "'";
    for (char c : *text) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  }
  if (const auto* number = std::get_if<double>(&param)) return json::FormatFloat(*number);
  if (const auto* flag = std::get_if<bool>(&param)) return *flag ? "true" : "false";
  if (const auto* whole = std::get_if<int64_t>(&param)) return std::to_string(*whole);
  return "NULL";
}

Result<Statement> BuildInsert(Dialect dialect, std::string_view table, const Row& row) {
  if (Error err = CheckNames(table, row)) return err;
  const Row* rows[] = {&row};
  Builder b(dialect);
  AppendInsert(b, table, rows);
  return b.Take();
}

Result<Statement> BuildInsertRows(Dialect dialect, std::string_view table,
                                  std::span<const Row* const> rows) {
  if (rows.empty()) return Error("no rows to write");
  if (Error err = CheckNames(table, *rows.front())) return err;
  if (Error err = CheckSameColumns(rows)) return err;
  Builder b(dialect);
  AppendInsert(b, table, rows);
  return b.Take();
}

Result<Statement> BuildUpsert(Dialect dialect, std::string_view table, const Row& row,
                              const std::string& key_column, const Param& key_value) {
  if (Error err = CheckNames(table, row)) return err;
  Row full = row;
  full[key_column] = key_value;
  const Row* rows[] = {&full};
  return BuildUpsertRows(dialect, table, rows, key_column);
}

Result<Statement> BuildUpsertRows(Dialect dialect, std::string_view table,
                                  std::span<const Row* const> rows,
                                  const std::string& key_column) {
  if (rows.empty()) return Error("no rows to write");
  const Row& full = *rows.front();
  if (Error err = CheckNames(table, full)) return err;
  if (Error err = CheckSameColumns(rows)) return err;
  if (!full.contains(key_column)) return Error("the rows lack the key column");
  // The key finds the row; it is never among the columns to update.
  Row update = full;
  update.erase(key_column);

  Builder b(dialect);
  switch (dialect) {
    case Dialect::kMySQL:
      AppendInsert(b, table, rows);
      b.Text(" ON DUPLICATE KEY UPDATE ");
      if (update.empty()) {
        // The clause needs one assignment; the key set to itself changes nothing.
        b.Name(key_column);
        b.Text("=");
        b.Name(key_column);
        break;
      }
      AppendAssignments(b, update, [&b](const std::string& column) {
        b.Text("VALUES(");
        b.Name(column);
        b.Text(")");
      });
      break;
    case Dialect::kPostgres:
      AppendInsert(b, table, rows);
      b.Text(" ON CONFLICT (");
      b.Name(key_column);
      b.Text(")");
      if (update.empty()) {
        b.Text(" DO NOTHING");
        break;
      }
      b.Text(" DO UPDATE SET ");
      AppendAssignments(b, update, [&b](const std::string& column) {
        b.Text("\"excluded\".");
        b.Name(column);
      });
      break;
    case Dialect::kSQLServer:
      AppendMerge(b, table, update, rows, key_column);
      break;
  }
  return b.Take();
}

}  // namespace vandrel::db
