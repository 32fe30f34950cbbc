#include "db/statement.h"

#include "json/codec.h"

namespace vandrel::db {
namespace {

// Writes the executed SQL and its explained twin side by side, so that the statement log
// shows exactly the statement that ran, whatever characters the names contain.
class Builder {
 public:
  explicit Builder(Dialect dialect) : dialect_(dialect) {}

  void Text(std::string_view text) {
    st_.sql += text;
    st_.explained += text;
  }
  void Name(std::string_view name) { Text(QuoteName(dialect_, name)); }
  void Placeholder(const Param& value) {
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
  // "(name,name,...)"
  void NameList(const Row& row) {
    Text("(");
    bool first = true;
    for (const auto& [column, value] : row) {
      if (!first) Text(",");
      first = false;
      Name(column);
    }
    Text(")");
  }
  // "(placeholder,...)" with the row's values in column order.
  void ValueList(const Row& row) {
    Text("(");
    bool first = true;
    for (const auto& [column, value] : row) {
      if (!first) Text(",");
      first = false;
      Placeholder(value);
    }
    Text(")");
  }
  Statement Take() { return std::move(st_); }

 private:
  const Dialect dialect_;
  Statement st_;
};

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

void AppendInsert(Builder& b, std::string_view table, const Row& row) {
  b.Text("INSERT INTO ");
  b.Name(table);
  b.Text(" ");
  b.NameList(row);
  b.Text(" VALUES ");
  b.ValueList(row);
}

// SQL Server has no insert-or-update clause: one MERGE does both. HOLDLOCK keeps the key
// range locked between the match and the insert, so two writes of the same new key are
// ordered instead of both inserting.
void AppendMerge(Builder& b, std::string_view table, const Row& update, const Row& full,
                 const std::string& key_column) {
  b.Text("MERGE INTO ");
  b.Name(table);
  b.Text(" WITH (HOLDLOCK) AS \"target\" USING (VALUES ");
  b.ValueList(full);
  b.Text(") AS \"excluded\" ");
  b.NameList(full);
  b.Text(" ON \"target\".");
  b.Name(key_column);
  b.Text("=\"excluded\".");
  b.Name(key_column);
  b.Text(" WHEN MATCHED THEN UPDATE SET ");
  bool first = true;
  for (const auto& [column, value] : update) {
    if (!first) b.Text(",");
    first = false;
    b.Name(column);
    b.Text("=\"excluded\".");
    b.Name(column);
  }
  b.Text(" WHEN NOT MATCHED THEN INSERT ");
  b.NameList(full);
  b.Text(" VALUES (");
  first = true;
  for (const auto& [column, value] : full) {
    if (!first) b.Text(",");
    first = false;
    b.Text("\"excluded\".");
    b.Name(column);
  }
  b.Text(");");  // MERGE must end with a semicolon
}

}  // namespace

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
  return "NULL";
}

Result<Statement> BuildInsert(Dialect dialect, std::string_view table, const Row& row) {
  if (Error err = CheckNames(table, row)) return err;
  Builder b(dialect);
  AppendInsert(b, table, row);
  return b.Take();
}

Result<Statement> BuildUpsert(Dialect dialect, std::string_view table, const Row& row,
                              const std::string& key_column, const Param& key_value) {
  if (Error err = CheckNames(table, row)) return err;
  Row full = row;
  full[key_column] = key_value;
  if (Error err = CheckNames(table, full)) return err;

  Builder b(dialect);
  switch (dialect) {
    case Dialect::kMySQL: {
      AppendInsert(b, table, full);
      b.Text(" ON DUPLICATE KEY UPDATE ");
      bool first = true;
      for (const auto& [column, value] : row) {
        if (!first) b.Text(",");
        first = false;
        b.Name(column);
        b.Text("=VALUES(");
        b.Name(column);
        b.Text(")");
      }
      break;
    }
    case Dialect::kPostgres: {
      AppendInsert(b, table, full);
      b.Text(" ON CONFLICT (");
      b.Name(key_column);
      b.Text(") DO UPDATE SET ");
      bool first = true;
      for (const auto& [column, value] : row) {
        if (!first) b.Text(",");
        first = false;
        b.Name(column);
        b.Text("=\"excluded\".");
        b.Name(column);
      }
      break;
    }
    case Dialect::kSQLServer:
      AppendMerge(b, table, row, full, key_column);
      break;
  }
  return b.Take();
}

}  // namespace vandrel::db
