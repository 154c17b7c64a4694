// The server's SQL dialect as callers write it, turned into a statement
// description that names no backend: its kind, the tables it reads or
// writes, its placeholders, and for DML a token stream with the dialect's own
// constructs marked. Each backend renders a description into its own SQL
// (stv_sqlite.cpp for SQLite, behind stv_backend.h); a second backend adds a
// renderer, callers and this file stay as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace stv::dialect {

enum class Tok : uint8_t {
    Word,        // identifier or keyword, text as written
    Number,      // numeric literal
    String,      // '...' literal, text with its quotes as written
    Param,       // ?
    Punct,       // operators and punctuation
    Distinct,    // the dialect's UNIQUE in a select list or aggregate
    Matches,     // the MATCHES operator
    NullSerial,  // a literal 0 for a serial column (backend renders a generated value)
};

struct Token {
    Tok kind = Tok::Word;
    std::string text;  // String: the literal's value, unquoted
    bool dq = false;   // String: written between double quotes
};

// What each kind writes, needs and runs is the client's table of kinds
// (stv_client.cpp), one row per kind in this order.
enum class Kind : uint8_t {
    Select,
    Insert,
    Update,
    Delete,
    CreateTable,
    CreateIndex,
    DropIndex,
    DropTable,
    RenameTable,
    AlterNextSize,
    AlterSerial,
    UpdateStatistics,
    GrantDba,
    BeginWork,
    CommitWork,
    RollbackWork,
    SetLockMode,
    SetIsolation,
    SetExplain,
    LockShare,
    Database,
    CloseDatabase,
    CreateDatabase,
    DropDatabase,
};

enum class ColType : uint8_t { Serial, Integer, Float, Varchar, Text, Byte };

struct ColumnDef {
    std::string name;
    ColType type = ColType::Integer;
    int32_t max_len = 0;       // Varchar: bytes
    int32_t serial_first = 1;  // Serial: first value
    bool not_null = false;
};

// An item of an INSERT's VALUES list, as far as the serial column needs it.
struct ValueItem {
    int param = -1;       // the placeholder's index when the item is exactly "?"
    int zero_token = -1;  // index in body when the item is exactly the literal 0
};

struct Desc {
    Kind kind = Kind::Select;
    std::string table;               // target of DML and table DDL, lock and statistics; lower-case
    std::string name;                // index name; RenameTable: new name; database name
    std::string server;              // database statements: server after "@", or ""
    std::string dbspace;             // CreateDatabase
    std::string column;              // AlterSerial
    std::string grantee;             // GrantDba
    int32_t number = 0;              // AlterSerial first value; SetIsolation level 0..3
    bool flag = false;               // SetLockMode: wait; SetExplain: on; Database: exclusive;
                                     // CreateIndex: unique
    std::vector<ColumnDef> columns;  // CreateTable
    std::vector<std::string> index_cols;   // CreateIndex (as written)
    std::vector<std::string> insert_cols;  // Insert, lower-case; empty: all in table order
    std::vector<ValueItem> values;         // Insert ... VALUES (...)
    std::vector<Token> body;               // DML: the statement's tokens, dialect marks applied
    int params = 0;                        // number of placeholders
};

// Translates one statement. On failure returns false with the SQL code in
// `code` (-7001 unsupported, -7006 bad name) and a short reason.
bool translate(std::string_view sql, Desc& out, int32_t& code, std::string& reason);

// The name rule for databases, dbspaces and servers: unquoted
// [A-Za-z_][A-Za-z0-9_]* (stored lower-case), or double-quoted letters, digits,
// '_' and '-' (kept as written). Writes the stored form; false when bad.
bool check_name(std::string_view written, std::string& stored);

// The MATCHES pattern test: '*' any run, '?' one UTF-8 character, [a-c] and
// [^x] classes, '\' quotes the next character. Case-sensitive.
bool matches(std::string_view text, std::string_view pattern) noexcept;

}  // namespace stv::dialect
