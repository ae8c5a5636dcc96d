#include "sqlite_db.h"

#include <utility>

namespace phone {

Statement::Statement(Database &db, const char *sql) : db_(&db)
{
    if (!db.is_open()) return;
    int rc = sqlite3_prepare_v2(db.handle(), sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        db.note_error(rc);
        stmt_ = nullptr;
    }
}

Statement::~Statement()
{
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement &&other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), done_(other.done_)
{
}

Statement &Statement::operator=(Statement &&other) noexcept
{
    if (this != &other) {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
        done_ = other.done_;
    }
    return *this;
}

void Statement::reset()
{
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    done_ = false;
}

Statement &Statement::bind(int at, std::int64_t v)
{
    if (done_) reset();
    if (stmt_ != nullptr) sqlite3_bind_int64(stmt_, at, v);
    return *this;
}

Statement &Statement::bind(int at, std::string_view v)
{
    if (done_) reset();
    if (stmt_ != nullptr) sqlite3_bind_text(stmt_, at, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement &Statement::bind_null(int at)
{
    if (done_) reset();
    if (stmt_ != nullptr) sqlite3_bind_null(stmt_, at);
    return *this;
}

bool Statement::step()
{
    if (stmt_ == nullptr) return false;
    if (done_) reset();
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    done_ = true;
    if (rc != SQLITE_DONE) db_->note_error(rc);
    return false;
}

bool Statement::run()
{
    if (stmt_ == nullptr) return false;
    if (done_) reset();
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
    }
    done_ = true;
    if (rc != SQLITE_DONE) {
        db_->note_error(rc);
        return false;
    }
    return true;
}

std::int64_t Statement::int_at(int col) const { return sqlite3_column_int64(stmt_, col); }

std::optional<std::int64_t> Statement::optional_int_at(int col) const
{
    if (null_at(col)) return std::nullopt;
    return int_at(col);
}

std::string Statement::text_at(int col) const
{
    const auto *p = sqlite3_column_text(stmt_, col);
    if (p == nullptr) return {};
    return std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

bool Statement::null_at(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Database::~Database() { close(); }

bool Database::open(const std::string &path, bool read_only)
{
    close();
    clear_error();
    const int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                      SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        error_code_ = rc & 0xFF;
        error_ = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        close();
        return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    // Another process reading the store (sqlite3's .backup) holds a lock for a moment.
    sqlite3_busy_timeout(db_, 2000);
    return true;
}

void Database::close()
{
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
}

bool Database::exec(const char *sql)
{
    if (db_ == nullptr) return false;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        note_error(rc);
        return false;
    }
    return true;
}

std::optional<std::int64_t> Database::query_int(const char *sql)
{
    Statement s(*this, sql);
    if (!s.step()) return std::nullopt;
    return s.int_at(0);
}

std::int64_t Database::last_insert_id() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

int Database::changes() const { return db_ ? sqlite3_changes(db_) : 0; }

void Database::note_error(int rc)
{
    error_code_ = rc & 0xFF;
    error_ = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
}

void Database::set_error(int code, std::string text)
{
    error_code_ = code;
    error_ = std::move(text);
}

void Database::clear_error()
{
    error_code_ = SQLITE_OK;
    error_.clear();
}

Transaction::Transaction(Database &db) : db_(db) { began_ = db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction()
{
    if (began_ && !done_) {
        // Keep the error that made us roll back, not the rollback's.
        const int code = db_.error_code();
        std::string why = db_.error();
        sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        db_.set_error(code, std::move(why));
    }
}

bool Transaction::commit()
{
    if (!began_ || done_) return false;
    done_ = db_.exec("COMMIT");
    return done_;
}

}  // namespace phone
