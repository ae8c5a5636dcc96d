// The phone service's store: received messages (decoded, with their raw PDUs), the call log
// and the last known radio state, in one SQLite database in WAL mode. The schema's version is
// kept in PRAGMA user_version; opening an older store migrates it step by step, in one
// transaction per step, and a store of a newer version than this program knows is refused.
//
// Not thread-safe: the service uses it from its event thread alone.
#ifndef PHONE_PHONE_STORE_H
#define PHONE_PHONE_STORE_H

#include "sqlite_db.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace phone {

struct Message {
    std::int64_t id = 0;
    std::string kind;     // "sms", "status-report", "broadcast", "unknown" (kept raw)
    std::string address;  // the sender; a status report's recipient
    std::string smsc;
    std::string sent_at;  // the service centre's time stamp (a status report's discharge time)
    std::string text;     // UTF-8; the parts that have come, in order
    std::string coding;   // "gsm7", "8bit", "ucs2", "" when not decoded
    int parts = 1;        // parts of a concatenated message
    int parts_have = 1;
    bool complete = true; // every part has come
    bool read = false;
    std::optional<int> reference;  // a status report's message reference
    std::optional<int> status;     // a status report's TP-ST
    std::int64_t received_at = 0;  // ms since the epoch, when the first part was stored
    std::vector<std::string> pdus; // raw, in part order (filled by message() only)
};

struct Call {
    std::int64_t id = 0;
    std::string number;
    bool incoming = false;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> answered_at, ended_at;
    std::string ended_how;          // "" while it lasts
    std::optional<int> fail_cause;  // LAST_CALL_FAIL_CAUSE at its end (24.008 §10.5.4.11)
};

class PhoneStore {
  public:
    static constexpr int kSchemaVersion = 2;

    struct Options {
        bool read_only = false;
        // Pages the database may grow to (PRAGMA max_page_count); 0: SQLite's default. Past
        // it a write fails as on a full disk.
        std::int64_t max_pages = 0;
    };

    // Opens or creates the store and brings its schema up to date; false (see error()) when
    // it cannot be opened, migrated or is newer than this program.
    bool open(const std::string &path, const Options &options);
    bool open(const std::string &path) { return open(path, Options{}); }
    void close();
    bool is_open() const { return db_.is_open(); }
    int schema_version();
    const std::string &error() const { return db_.error(); }
    int error_code() const { return db_.error_code(); }

    enum class Added { Stored, Duplicate, Failed };
    struct AddResult {
        Added added = Added::Failed;
        std::int64_t id = 0;  // the message it belongs to (Stored, Duplicate)
    };
    // Stores one received PDU (hex, service centre field first) as reported under `report`
    // ("RESPONSE_NEW_SMS", "RESPONSE_NEW_SMS_STATUS_REPORT", "RESPONSE_NEW_BROADCAST_SMS"),
    // in one transaction. A PDU already stored (same PDU, same centre time stamp) is a
    // Duplicate and changes nothing; a part of a concatenated message joins the others of
    // its sender and reference.
    AddResult add_message(const std::string &report, const std::string &pdu, std::int64_t received_ms);

    // Messages by id ascending after `after_id`, at most `limit`, without their PDUs.
    bool list_messages(bool unread_only, std::int64_t after_id, int limit, std::vector<Message> &out);
    // One message with its PDUs; nullopt when there is none (or on an error: see error()).
    std::optional<Message> message(std::int64_t id);
    // False on an error; `found` tells whether the message was there.
    bool delete_message(std::int64_t id, bool &found);
    bool mark_read(std::int64_t id, bool read, bool &found);
    std::optional<std::int64_t> count_messages();

    std::optional<std::int64_t> call_started(const std::string &number, bool incoming, std::int64_t ms);
    bool call_answered(std::int64_t id, std::int64_t ms);
    bool call_ended(std::int64_t id, std::int64_t ms, const std::string &how, std::optional<int> cause);
    // The latest calls first, at most `limit`.
    bool calls(int limit, std::vector<Call> &out);

    // The last known value (JSON text) under a name: "radio", "sim", "registration", ...
    bool put_state(const std::string &key, const std::string &value, std::int64_t ms);
    bool state(std::vector<std::pair<std::string, std::string>> &out);

  private:
    bool migrate();
    Message row_to_message(Statement &s);

    Database db_;
    Statement find_pdu_, insert_message_, insert_pdu_, find_open_group_, group_bodies_,
        update_group_;
};

}  // namespace phone

#endif
