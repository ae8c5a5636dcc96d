// A small RAII wrapper of SQLite's C API: one database handle and its prepared statements.
// Errors are returned (false, with the message and SQLite's code kept), never thrown, so that a
// full or read-only disk is a state the phone service handles rather than a crash.
#ifndef PHONE_SQLITE_DB_H
#define PHONE_SQLITE_DB_H

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace phone {

class Database;

// One prepared statement; reset (and its bindings cleared) by each run.
class Statement {
  public:
    Statement() = default;
    Statement(Database &db, const char *sql);
    ~Statement();
    Statement(Statement &&other) noexcept;
    Statement &operator=(Statement &&other) noexcept;
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool valid() const { return stmt_ != nullptr; }
    // Binds by position, from 1. Text is copied by SQLite.
    Statement &bind(int at, std::int64_t v);
    Statement &bind(int at, std::string_view v);
    Statement &bind_null(int at);
    // One step: true with a row to read, false at the end or on an error (see Database::ok).
    bool step();
    // Runs to the end; false on an error.
    bool run();
    void reset();

    std::int64_t int_at(int col) const;
    std::optional<std::int64_t> optional_int_at(int col) const;
    std::string text_at(int col) const;
    bool null_at(int col) const;

  private:
    Database *db_ = nullptr;
    sqlite3_stmt *stmt_ = nullptr;
    bool done_ = true; // stepped to the end or failed: the next bind starts afresh
};

class Database {
  public:
    Database() = default;
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // Opens (creating it unless `read_only`) the database at `path`; a "file:" URI is taken as one.
    bool open(const std::string &path, bool read_only = false);
    void close();
    bool is_open() const { return db_ != nullptr; }
    // Runs statements without results; false on an error.
    bool exec(const char *sql);
    std::optional<std::int64_t> query_int(const char *sql);
    std::int64_t last_insert_id() const;
    int changes() const;

    // The last error: SQLite's primary result code (SQLITE_FULL, SQLITE_READONLY, ...) and text.
    int error_code() const { return error_code_; }
    const std::string &error() const { return error_; }
    void note_error(int rc);
    void set_error(int code, std::string text);
    void clear_error();
    sqlite3 *handle() { return db_; }

  private:
    sqlite3 *db_ = nullptr;
    int error_code_ = SQLITE_OK;
    std::string error_;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back when it goes out of scope uncommitted.
class Transaction {
  public:
    explicit Transaction(Database &db);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    bool began() const { return began_; }
    bool commit();

  private:
    Database &db_;
    bool began_ = false;
    bool done_ = false;
};

}  // namespace phone

#endif
