/*
 * Reads the text that database catalogs hold about tables and indexes and brings it to a common
 * form. QuoteScanner is the base of the parsing: SplitTopLevel, Words and Bracketed feed it
 * characters in order and cut the text where it reports them outside quotes and brackets. The
 * pieces they return are views into the caller's text, which must outlive them. OpenCatalogDB
 * picks the implementation for a driver, and KindCatalog combines its ListTables and Fill steps
 * into finished CatalogTable values.
 */
#include "db/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "db/catalog_kinds.h"

namespace vandrel::db {
namespace {

// The cast to unsigned char is needed because toupper is undefined for negative values, which
// bytes above 0x7F have where char is signed. Lower and IsSpace do the same.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The result points into the same storage as s. ParseSQLiteCreateTable relies on that when it
// subtracts data pointers to find an offset.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualsFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// What a character is to the text around it.
enum class Scanned {
  kQuoted,  // inside a quoted run, or the quote that opens or closes it
  kOpen,    // an opening round bracket outside quotes
  kClose,   // a closing round bracket outside quotes
  kPlain,   // anything else
};

// Which characters quote a run of text, for QuoteScanner.
struct QuoteRules {
  std::string_view quotes;               // each opens a run that the same character closes
  bool square_brackets = false;          // [ opens a run that ] closes
  bool quotes_in_brackets_only = false;  // a quote outside round brackets is plain
  bool depth_never_negative = false;     // an unmatched ) leaves the depth at 0
};

// Names, lists and definitions as the catalogs write them: '...', "...", `...` and [...].
constexpr QuoteRules kSQLQuotes{.quotes = "'\"`",
                                .square_brackets = true,
                                .quotes_in_brackets_only = false,
                                .depth_never_negative = false};
// A bracketed list: '...', "..." and `...`; a square bracket is text.
constexpr QuoteRules kListQuotes{.quotes = "'\"`",
                                 .square_brackets = false,
                                 .quotes_in_brackets_only = false,
                                 .depth_never_negative = false};
// MySQL's COLUMN_TYPE: only the members inside the brackets ('a', "b") are quoted.
constexpr QuoteRules kMySQLTypeQuotes{.quotes = "'\"",
                                      .square_brackets = false,
                                      .quotes_in_brackets_only = true,
                                      .depth_never_negative = true};

// Follows quoted runs and round brackets through a text, one character at a time.
class QuoteScanner {
 public:
  explicit QuoteScanner(QuoteRules rules) : rules_(rules) {}

  // Characters must be given in order with none left out, since the open quote and the depth carry
  // over from call to call. Inside a quoted run only the closing character matters, so a bracket
  // there does not change the depth. A doubled quote closes the run and opens it again at once, so
  // 'it''s' is reported as quoted from end to end.
  Scanned Take(char c) {
    if (quote_ != 0) {
      if (c == quote_) quote_ = 0;
      return Scanned::kQuoted;
    }
    // Under quotes_in_brackets_only, a quote at depth 0 falls through and is reported as plain.
    if (!rules_.quotes_in_brackets_only || depth_ > 0) {
      if (rules_.quotes.find(c) != std::string_view::npos) {
        quote_ = c;
        return Scanned::kQuoted;
      }
      if (rules_.square_brackets && c == '[') {
        quote_ = ']';
        return Scanned::kQuoted;
      }
    }
    if (c == '(') {
      // The depth changes before the result is returned: the outermost opening bracket leaves it
      // at 1 and its partner at 0. Bracketed finds the partner by that 0.
      ++depth_;
      return Scanned::kOpen;
    }
    if (c == ')') {
      // Without depth_never_negative an unmatched ) takes the depth to -1, and SplitTopLevel then
      // finds no separator until an opening bracket brings it back to 0.
      if (!rules_.depth_never_negative || depth_ > 0) --depth_;
      return Scanned::kClose;
    }
    return Scanned::kPlain;
  }

  // How deep in round brackets the character last taken leaves the text.
  int depth() const { return depth_; }

 private:
  QuoteRules rules_;
  int depth_ = 0;
  // The character that will close the current run, or 0 outside a run. For a run opened by [ it
  // holds ].
  char quote_ = 0;
};

// Splits at `sep` outside brackets and quotes ('...', "...", `...`, [...]).
std::vector<std::string_view> SplitTopLevel(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  // Split at commas, the text a DECIMAL(10,2), "x,y" gives two pieces, because the comma between
  // the digits is at depth 1 and the one in the name is quoted.
  QuoteScanner scan(kSQLQuotes);
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (scan.Take(s[i]) == Scanned::kPlain && s[i] == sep && scan.depth() == 0) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece has no separator after it. An empty text gives one empty piece, so the result
  // has at least one element, which ParseSQLiteCreateIndex needs for parts.back(). Pieces are not
  // trimmed.
  out.push_back(s.substr(start));
  return out;
}

// Splits a definition into words; a quoted name or a bracketed group stays one word (a group
// right after a word, as in VARCHAR(10), stays with it).
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size()) break;
    const size_t start = i;
    // Each word gets a fresh scanner, so an unmatched closing bracket affects only the word it
    // stands in.
    QuoteScanner scan(kSQLQuotes);
    for (; i < s.size(); ++i) {
      // The text id DECIMAL(10, 2) NOT NULL gives four words, as the space after the comma is at
      // depth 1. Testing for <= 0 lets a space end a word even after an unmatched closing bracket.
      // A quote or bracket that is never closed makes the rest of the text one word.
      if (scan.Take(s[i]) == Scanned::kPlain && IsSpace(s[i]) && scan.depth() <= 0) break;
    }
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A name without its quotes: "a", `a`, [a] and 'a' all give a.
std::string Unquote(std::string_view name) {
  name = Trim(name);
  // A single quote character is both front and back, so at least two characters are needed for a
  // pair.
  if (name.size() >= 2) {
    const char f = name.front();
    const char b = name.back();
    if ((f == '"' && b == '"') || (f == '`' && b == '`') || (f == '\'' && b == '\'') ||
        (f == '[' && b == ']')) {
      std::string out;
      const std::string_view inner = name.substr(1, name.size() - 2);
      for (size_t i = 0; i < inner.size(); ++i) {
        out += inner[i];
        // A doubled quote inside stands for one.
        if (f != '[' && inner[i] == f && i + 1 < inner.size() && inner[i + 1] == f) ++i;
      }
      return out;
    }
  }
  return std::string(name);
}

// The text between the bracket at `open` and its partner (exclusive), or nothing.
std::optional<std::string_view> Bracketed(std::string_view s, size_t open) {
  // The caller must pass the position of an opening round bracket, since the text is cut one
  // character after it. For "(a, (b)) x" from position 0 the result is "a, (b)": the inner closing
  // bracket leaves the depth at 1 and the outer one at 0. Brackets inside quotes do not count, and
  // a list that is never closed gives nothing.
  QuoteScanner scan(kListQuotes);
  for (size_t i = open; i < s.size(); ++i) {
    if (scan.Take(s[i]) == Scanned::kClose && scan.depth() == 0) {
      return s.substr(open + 1, i - open - 1);
    }
  }
  return std::nullopt;
}

// Tells a column name from an expression for IndexEntry. A text in double quotes counts as a name
// whatever it holds, while lower(x) fails on its brackets. Names in backticks or square brackets
// are recognised by IndexEntry itself.
bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == '"' && s.back() == '"' && s.size() >= 2) return true;
  // Bytes from 0x80 up are parts of UTF-8 characters, so unquoted names with letters outside ASCII
  // pass.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
  });
}

// One index entry: "name", "name DESC", "\"Name\" COLLATE x ASC", or an expression.
IndexColumn IndexEntry(std::string_view written) {
  written = Trim(written);
  IndexColumn col;
  col.Written = std::string(written);
  const auto words = Words(written);
  // An empty entry gives a column with an empty name and keeps words[0] below from being read out
  // of bounds.
  if (words.empty()) return col;
  // A name loses its quotes, so "Name" DESC gives Name. An expression such as lower(email) has no
  // single column name, so the whole entry is used instead.
  col.Name = IsIdentifier(words[0]) ||
                     (words[0].size() >= 2 && (words[0].front() == '`' || words[0].front() == '['))
                 ? Unquote(words[0])
                 : std::string(written);
  // Starts after the first word, so a column that is itself called desc is not taken for a sort
  // order. Other words, such as COLLATE and its argument, are passed over.
  for (size_t i = 1; i < words.size(); ++i) {
    if (EqualsFold(words[i], "DESC")) col.Descending = true;
    if (EqualsFold(words[i], "ASC")) col.Descending = false;
  }
  return col;
}

// The set is built on the first call and not freed, so it stays usable while static objects are
// destroyed at exit. The std::less<> comparator lets a string_view be looked up without making a
// string of it.
const std::set<std::string, std::less<>>& KnownTypes() {
  static const auto* types = new std::set<std::string, std::less<>>{"INT8",
                                                                    "BIT",
                                                                    "UNSIGNED BIT",
                                                                    "TINYINT",
                                                                    "UNSIGNED TINYINT",
                                                                    "SMALLINT",
                                                                    "UNSIGNED SMALLINT",
                                                                    "MEDIUMINT",
                                                                    "UNSIGNED MEDIUMINT",
                                                                    "INT",
                                                                    "UNSIGNED INT",
                                                                    "INTEGER",
                                                                    "BIGINT",
                                                                    "UNSIGNED BIGINT",
                                                                    "ENUM",
                                                                    "SET",
                                                                    "JSON",
                                                                    "JSONB",
                                                                    "XML",
                                                                    "CHAR",
                                                                    "NCHAR",
                                                                    "VARCHAR",
                                                                    "NVARCHAR",
                                                                    "TINYTEXT",
                                                                    "TEXT",
                                                                    "NTEXT",
                                                                    "MEDIUMTEXT",
                                                                    "LONGTEXT",
                                                                    "UUID",
                                                                    "CLOB",
                                                                    "SYSNAME",
                                                                    "DATE",
                                                                    "DATETIME",
                                                                    "TIME",
                                                                    "TIMESTAMP",
                                                                    "TIMESTAMPZ",
                                                                    "SMALLDATETIME",
                                                                    "YEAR",
                                                                    "DECIMAL",
                                                                    "NUMERIC",
                                                                    "REAL",
                                                                    "FLOAT",
                                                                    "DOUBLE",
                                                                    "MONEY",
                                                                    "SMALLMONEY",
                                                                    "BINARY",
                                                                    "VARBINARY",
                                                                    "TINYBLOB",
                                                                    "BLOB",
                                                                    "MEDIUMBLOB",
                                                                    "LONGBLOB",
                                                                    "BYTEA",
                                                                    "UNIQUEIDENTIFIER",
                                                                    "BOOL",
                                                                    "BOOLEAN",
                                                                    "SERIAL",
                                                                    "BIGSERIAL",
                                                                    "ARRAY"};
  return *types;
}

// Gives the names separated by spaces, as in [id name], for the message of CheckIndexes.
std::string ColumnList(const CatalogTable& table) {
  std::string out = "[";
  for (size_t i = 0; i < table.Columns.size(); ++i) {
    if (i) out += ' ';
    out += table.Columns[i].Name;
  }
  return out + "]";
}

}  // namespace

// The match is exact: "INT" is known, but "int" and "INT(11)" are not. A type has to be
// upper-cased and stripped of its length before it is asked about here.
bool IsKnownSQLType(std::string_view name) { return KnownTypes().count(name) != 0; }

std::string NormalizeMySQLType(std::string_view column_type) {
  // Drop the bracketed parts (lengths, enum members) before looking at the words.
  std::string plain;
  // For "int(10) unsigned" the digits are at depth 1 and the brackets are not plain, so "int
  // unsigned" remains, which becomes "UNSIGNED INT" below. For enum('a)','b') the quoted bracket
  // does not end the list, so only "enum" remains.
  QuoteScanner scan(kMySQLTypeQuotes);
  for (char c : column_type) {
    if (scan.Take(c) == Scanned::kPlain && scan.depth() == 0) plain += c;
  }
  std::vector<std::string_view> words;
  for (std::string_view w : Words(plain)) words.push_back(w);
  // Keeps words[0] below from being read when the type is blank or consists of brackets alone.
  if (words.empty()) return {};
  // The words are views into plain, a local string; Upper makes a copy, so the result does not
  // depend on it.
  std::string type = Upper(words[0]);
  if (words.size() == 2 && EqualsFold(words[1], "unsigned")) type = "UNSIGNED " + type;
  return type;
}

std::string NormalizePostgresType(std::string_view data_type) {
  // Lower case is only for matching the table, whose keys are full names without a length. A type
  // not listed is returned in upper case, so "jsonb" gives "JSONB", while "character varying"
  // gives "VARCHAR".
  const std::string t = Lower(data_type);
  static const std::pair<std::string_view, std::string_view> kMap[] = {
      {"oid", "BIGINT"},
      {"array", "ARRAY"},
      {"bytes", "BINARY"},
      {"string", "VARCHAR"},
      {"boolean", "BOOL"},
      {"character", "CHAR"},
      {"double precision", "DOUBLE"},
      {"character varying", "VARCHAR"},
      {"time without time zone", "TIME"},
      {"timestamp with time zone", "TIMESTAMPZ"},
      {"timestamp without time zone", "DATETIME"},
  };
  for (const auto& [from, to] : kMap) {
    if (t == from) return std::string(to);
  }
  return Upper(t);
}

std::string NormalizeSQLServerType(std::string_view type_name) {
  // Three names are mapped to the common vocabulary; other types pass through in upper case, so
  // "nvarchar" gives "NVARCHAR".
  const std::string t = Upper(type_name);
  if (t == "IMAGE") return "VARBINARY";
  if (t == "DATETIME2") return "DATETIME";
  if (t == "DATETIMEOFFSET") return "TIMESTAMPZ";
  return t;
}

// Checks that each index column exists in the table, without regard to letter case, and returns an
// error for the first that does not. An empty list of indexes passes.
Error CheckIndexes(const CatalogTable& table, const std::vector<CatalogIndex>& indexes) {
  for (const CatalogIndex& index : indexes) {
    for (const IndexColumn& col : index.Columns) {
      const bool found =
          std::any_of(table.Columns.begin(), table.Columns.end(),
                      [&](const CatalogColumn& c) { return EqualsFold(c.Name, col.Name); });
      if (!found) {
        // The seq in the message is the sort direction, 1 for descending and 0 for ascending, not
        // the column's position in the index.
        return Error(fmt::format("Unknown col {} seq {}, in index {} of table {}, columns {}",
                                 col.Written, col.Descending ? 1 : 0, index.Name, table.Name,
                                 ColumnList(table)));
      }
    }
  }
  return {};
}

std::vector<CatalogColumn> ParseSQLiteCreateTable(std::string_view sql) {
  std::vector<CatalogColumn> cols;
  // The definitions lie between the first opening and the last closing bracket, so table options
  // after the list, such as WITHOUT ROWID, are left out. A text without such a pair gives no
  // columns rather than an error.
  const size_t open = sql.find('(');
  const size_t close = sql.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
    return cols;
  }
  // Names from a table-level PRIMARY KEY are collected here and applied after the loop, when all
  // the columns have been read.
  std::vector<std::string> primary;
  for (std::string_view def : SplitTopLevel(sql.substr(open + 1, close - open - 1), ',')) {
    auto words = Words(Trim(def));
    if (words.empty()) continue;
    size_t first = 0;
    if (EqualsFold(words[0], "CONSTRAINT")) first = 2;  // CONSTRAINT <name> <constraint>
    // Words keeps a bracket that directly follows a word, so the second word may be KEY or
    // KEY(id). Calling rfind with position 0 tests whether it starts with KEY and accepts both.
    if (first < words.size() && EqualsFold(words[first], "PRIMARY") && first + 1 < words.size() &&
        Upper(words[first + 1]).rfind("KEY", 0) == 0) {
      // The word is a view into def, so the difference of the two pointers is its offset. Starting
      // at KEY keeps a bracket in a quoted constraint name from being taken for the column list.
      const std::string_view rest =
          Trim(def).substr(static_cast<size_t>(words[first + 1].data() - Trim(def).data()));
      const size_t paren = rest.find('(');
      if (paren != std::string_view::npos) {
        if (auto list = Bracketed(rest, paren)) {
          for (std::string_view entry : SplitTopLevel(*list, ',')) {
            // IndexEntry removes the quotes and leaves out a sort order, so "id" DESC is collected
            // as id.
            primary.push_back(IndexEntry(entry).Name);
          }
        }
      }
      continue;
    }
    // At this point a first above 0 means a named constraint other than a primary key, since those
    // were handled above.
    if (first > 0 || EqualsFold(words[0], "UNIQUE") || EqualsFold(words[0], "CHECK") ||
        EqualsFold(words[0], "FOREIGN")) {
      continue;  // a table constraint, not a column
    }
    CatalogColumn col;
    col.Name = Unquote(words[0]);
    // The words that end a column's type. A type may have several words or none: in "id UNSIGNED
    // BIG INT NOT NULL" the loop joins three words and stops at NOT, and in "id PRIMARY KEY" it
    // stops at once and leaves the type empty.
    static const std::set<std::string, std::less<>> kConstraintWords = {
        "CONSTRAINT", "PRIMARY", "NOT",        "NULL",      "UNIQUE", "CHECK",
        "DEFAULT",    "COLLATE", "REFERENCES", "GENERATED", "AS"};
    size_t i = 1;
    std::string type;
    for (; i < words.size() && kConstraintWords.count(Upper(words[i])) == 0; ++i) {
      if (!type.empty()) type += ' ';
      type += words[i];
    }
    col.SQLType = type;
    // Goes on from the word that ended the type. Words without a rule here, such as REFERENCES and
    // its target, are passed over.
    for (; i < words.size(); ++i) {
      const std::string w = Upper(words[i]);
      if (w == "PRIMARY") col.IsPrimaryKey = true;
      if (w == "AUTOINCREMENT") col.IsAutoIncrement = true;
      // NOT NULL sets this to false and a NULL without NOT before it sets it to true. A column
      // that mentions neither keeps the value CatalogColumn starts with.
      if (w == "NULL") col.Nullable = !(i > 0 && EqualsFold(words[i - 1], "NOT"));
      // One word is enough for a quoted text or a bracketed expression, since Words does not split
      // those: DEFAULT 'a b' stores 'a b' with its quotes.
      if (w == "DEFAULT" && i + 1 < words.size()) col.Default = std::string(words[i + 1]);
    }
    cols.push_back(std::move(col));
  }
  // Letter case is ignored, so PRIMARY KEY (ID) marks a column written as id. A key over several
  // columns marks each of them.
  for (const std::string& name : primary) {
    for (CatalogColumn& c : cols) {
      if (EqualsFold(c.Name, name)) c.IsPrimaryKey = true;
    }
  }
  return cols;
}

std::optional<CatalogIndex> ParseSQLiteCreateIndex(std::string_view sql) {
  // The words are read in the order CREATE, UNIQUE, INDEX, IF NOT EXISTS, name. CREATE, UNIQUE and
  // the IF group may be absent; a text without INDEX in its place, or without a name after it,
  // gives nothing.
  const auto words = Words(sql);
  size_t i = 0;
  CatalogIndex index;
  if (i < words.size() && EqualsFold(words[i], "CREATE")) ++i;
  if (i < words.size() && EqualsFold(words[i], "UNIQUE")) {
    index.Unique = true;
    ++i;
  }
  if (i >= words.size() || !EqualsFold(words[i], "INDEX")) return std::nullopt;
  ++i;
  if (i + 2 < words.size() && EqualsFold(words[i], "IF") && EqualsFold(words[i + 1], "NOT") &&
      EqualsFold(words[i + 2], "EXISTS")) {
    i += 3;
  }
  if (i >= words.size()) return std::nullopt;
  std::string_view name = words[i];
  // "schema.name": the index's own name is the last part.
  const auto parts = SplitTopLevel(name, '.');
  // For main.idx this is idx. A dot inside quotes does not split, so "a.b" stays one name.
  index.Name = Unquote(parts.back());
  // The word is a view into sql, so its offset can be computed from the pointers. Searching from
  // its end keeps a bracket inside a quoted index name from being taken for the start of the
  // column list.
  const size_t on =
      sql.find('(', static_cast<size_t>(words[i].data() - sql.data()) + words[i].size());
  if (on == std::string_view::npos) return std::nullopt;
  // Stops at the partner of the first bracket, so the WHERE clause of a partial index is not read
  // as columns.
  auto list = Bracketed(sql, on);
  if (!list) return std::nullopt;
  for (std::string_view entry : SplitTopLevel(*list, ',')) {
    index.Columns.push_back(IndexEntry(entry));
  }
  return index;
}

std::vector<IndexColumn> ParsePostgresIndexColumns(std::string_view indexdef) {
  std::vector<IndexColumn> out;
  size_t from = 0;
  // In "CREATE INDEX i ON t USING btree (a, b DESC)" the search for the bracket starts at USING,
  // which passes over brackets in the names before it. Without USING the first bracket in the text
  // is taken. A definition with no complete bracketed list gives no columns.
  const size_t using_at = indexdef.find(" USING ");
  if (using_at != std::string_view::npos) from = using_at;
  const size_t open = indexdef.find('(', from);
  if (open == std::string_view::npos) return out;
  auto list = Bracketed(indexdef, open);
  if (!list) return out;
  for (std::string_view entry : SplitTopLevel(*list, ',')) out.push_back(IndexEntry(entry));
  return out;
}

Result<std::unique_ptr<CatalogDB>> OpenCatalogDB(std::string_view driver_name,
                                                 const DBClientSettings& settings,
                                                 const ConnectLimits& limits) {
  // The limits are worked out once for the three drivers that take them; the SQLite catalog is
  // opened from the settings alone. Driver names are compared exactly, and one that matches none
  // gives an Error.
  const ConnectLimits effective = Effective(limits);
  if (driver_name == "mysql") return internal::kNewMySQLCatalog(settings, effective);
  if (driver_name == "postgres") return internal::kNewPostgresCatalog(settings, effective);
  if (driver_name == "mssql") return internal::kNewSQLServerCatalog(settings, effective);
  if (driver_name == "sqlite3") return internal::NewSQLiteCatalog(settings);
  return Error(fmt::format("sql: unknown driver \"{}\" (forgotten import?)", driver_name));
}

namespace internal {

// Lists the tables with a null filter, then reads each in the order listed. The first failure ends
// the call and drops the tables already read, so a caller does not get a partial list.
Result<std::vector<CatalogTable>> KindCatalog::ReadTables() {
  auto listed = ListTables(nullptr);
  if (!listed.ok()) return listed.error();
  std::vector<CatalogTable> out;
  for (const ListedTable& one : *listed) {
    auto table = Read(one);
    if (!table.ok()) return table.error();
    out.push_back(std::move(*table));
  }
  return out;
}

// A table that does not exist is a success holding an empty optional, so a caller must check both
// the Result and the optional. If several are listed, the first is read.
Result<std::optional<CatalogTable>> KindCatalog::ReadTable(const std::string& name) {
  auto listed = ListTables(&name);
  if (!listed.ok()) return listed.error();
  if (listed->empty()) return std::optional<CatalogTable>();
  auto table = Read(listed->front());
  if (!table.ok()) return table.error();
  return std::optional<CatalogTable>(std::move(*table));
}

// Shared by ReadTables and ReadTable. The name is set before Fill runs, so Fill receives a table
// that already has it. If Fill fails, the partly filled table is discarded.
Result<CatalogTable> KindCatalog::Read(const ListedTable& listed) {
  CatalogTable table;
  table.Name = listed.name;
  if (Error err = Fill(table, listed)) return err;
  return table;
}

// Drops the entries whose name differs from *only in any way, letter case included: "Users" does
// not survive a request for "users". A null pointer means no filter and keeps the whole list.
void KindCatalog::KeepExactName(std::vector<ListedTable>& listed, const std::string* only) {
  if (only == nullptr) return;
  // remove_if only moves the kept entries to the front; erase then cuts off the leftover tail.
  listed.erase(std::remove_if(listed.begin(), listed.end(),
                              [&](const ListedTable& t) { return t.name != *only; }),
               listed.end());
}

// Builds indexes from calls that each give one column. Columns are appended as they come, so those
// of one index must be added in index order, though calls for different indexes may be mixed.
// Indexes are told apart by exact name alone, so the vector should hold one table's indexes. The
// unique flag counts only in the call that creates the entry.
void AddIndexColumn(std::vector<CatalogIndex>& indexes, const std::string& index_name, bool unique,
                    const std::string& column) {
  auto it = std::find_if(indexes.begin(), indexes.end(),
                         [&](const CatalogIndex& i) { return i.Name == index_name; });
  if (it == indexes.end()) {
    indexes.push_back(CatalogIndex{index_name, unique, {}});
    // push_back can move the elements to new storage, so the iterator is taken again.
    it = indexes.end() - 1;
  }
  it->Columns.push_back(IndexColumn{column, column, false});
}

}  // namespace internal

}  // namespace vandrel::db
