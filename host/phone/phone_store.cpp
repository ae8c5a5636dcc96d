/*
 * Keeps messages, their PDUs, the call log and the last known states in an SQLite database. open
 * sets up the connection, brings the schema up to date and then prepares the statements
 * add_message uses for each report; the other operations prepare theirs when called. add_message
 * finds repeated PDUs and joins the parts of long messages inside one transaction. Since a
 * statement's step gives false both at the end of the rows and on an error, methods clear the
 * error first and look at the error code afterwards.
 */
#include "phone_store.h"

#include "sms_pdu.h"

#include <iterator>

namespace phone {

namespace {

// The schema, one step per version: step n brings a store of version n-1 to version n. A store
// is never changed by hand; a new version is a new step at the end.
const char *const kSchemaSteps[] = {
    // 1: messages and their PDUs. A PDU is kept once: the same PDU with the same centre time
    // stamp handed again (the daemon re-delivers what was not acknowledged) is the same message.
    // It is found by a hash of the two: an index of the texts would be as large as the PDUs.
    "CREATE TABLE messages ("
    " id INTEGER PRIMARY KEY,"
    " kind TEXT NOT NULL,"
    " address TEXT NOT NULL DEFAULT '',"
    " smsc TEXT NOT NULL DEFAULT '',"
    " sent_at TEXT NOT NULL DEFAULT '',"
    " body TEXT NOT NULL DEFAULT '',"
    " coding TEXT NOT NULL DEFAULT '',"
    " concat_ref INTEGER,"
    " parts INTEGER NOT NULL DEFAULT 1,"
    " parts_have INTEGER NOT NULL DEFAULT 1,"
    " complete INTEGER NOT NULL DEFAULT 1,"
    " reference INTEGER,"
    " status INTEGER,"
    " received_at INTEGER NOT NULL,"
    " read INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE pdus ("
    " id INTEGER PRIMARY KEY,"
    " message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,"
    " part INTEGER NOT NULL DEFAULT 1,"
    " pdu TEXT NOT NULL,"
    " centre_time TEXT NOT NULL DEFAULT '',"
    " body TEXT NOT NULL DEFAULT '',"
    " key INTEGER NOT NULL);"
    "CREATE INDEX pdus_by_message ON pdus (message_id, part);"
    "CREATE INDEX pdus_by_key ON pdus (key);",
    // 2: the call log and the last known state; the unread list and the open concatenations
    // are found by index.
    "CREATE TABLE calls ("
    " id INTEGER PRIMARY KEY,"
    " number TEXT NOT NULL,"
    " incoming INTEGER NOT NULL,"
    " started_at INTEGER NOT NULL,"
    " answered_at INTEGER,"
    " ended_at INTEGER,"
    " ended_how TEXT NOT NULL DEFAULT '',"
    " fail_cause INTEGER);"
    "CREATE TABLE state (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL);"
    "CREATE INDEX messages_unread ON messages (read, id);"
    "CREATE INDEX messages_open_groups ON messages (address, concat_ref) WHERE complete = 0;",
};
// migrate uses the version as an index into the steps, so a missing step would read past the
// array. Adding a step means raising kSchemaVersion with it.
static_assert(std::size(kSchemaSteps) == PhoneStore::kSchemaVersion);

// row_to_message reads these by position, 0 for id to 13 for received_at. Add new columns at the
// end, or renumber there.
constexpr const char *kMessageColumns =
    "id, kind, address, smsc, sent_at, body, coding, parts, parts_have, complete, read, reference, status, "
    "received_at";

// The kind a report's PDU is kept as, from what the decoder found in it.
std::string kind_of(const std::string &report, const std::string &pdu, const std::optional<rilc::DecodedSms> &d)
{
    // The report's name decides first, whatever the decoder made of the PDU.
    if (report == "RESPONSE_NEW_BROADCAST_SMS") return "broadcast";
    // From here the decoded content decides, not the name, so a status report that arrives as a
    // new message is still kept as one.
    if (d && d->type == "status-report") return "status-report";
    if (d && d->type == "deliver") return "sms";
    // The modem announces broadcast pages (+CBMI) like messages, and they are reported so:
    // a page of 23.041 §9.4.1.2 is 88 octets without a centre field, which no deliver is.
    if (pdu.size() == 2 * 88) return "broadcast";
    // Something unreadable is still stored with its raw PDU, so it can be acknowledged without
    // being lost.
    return "unknown";
}

// 64-bit FNV-1a of the PDU and its centre time stamp.
std::int64_t pdu_key(const std::string &pdu, const std::string &centre_time)
{
    // The keys are stored in pdus, so a change to this hash would keep PDUs already in a store
    // from being recognised as duplicates.
    std::uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](const std::string &s) {
        // unsigned char keeps bytes above 0x7F from being sign-extended; the product wraps modulo
        // 2^64, as the hash intends.
        for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
        h = (h ^ 0xFF) * 0x100000001b3ull;  // the end of each text, so "ab"+"c" differs from "a"+"bc"
    };
    mix(pdu);
    mix(centre_time);
    // SQLite integers are signed 64-bit, so about half the keys are stored as negative numbers.
    // Only equality matters.
    return static_cast<std::int64_t>(h);
}

}  // namespace

bool PhoneStore::open(const std::string &path, const Options &options)
{
    // Makes open usable again on a store that is already open, with the old statements released
    // first.
    close();
    // The settings below belong to the connection or must be checked at each opening, so they are
    // made every time and not in the schema.
    if (!db_.open(path, options.read_only)) return false;
    // A page cache of 1 MiB: the service's working set is the newest messages, and a phone
    // service should stay small whatever the store holds.
    bool ok = db_.exec("PRAGMA foreign_keys = ON; PRAGMA cache_size = -1024");
    if (ok && !options.read_only) {
        // WAL: readers (rilc's lists, a backup) never block the writer, and a commit is one
        // append; NORMAL is durable across a crash of the service (the WAL is synced at
        // checkpoints, a power cut may lose the last commits but never corrupts).
        Statement wal(db_, "PRAGMA journal_mode = WAL");
        // When the mode cannot be changed, SQLite may return the mode still in effect instead of
        // an error. The returned name has to be compared, and a mismatch is turned into an error
        // here.
        ok = wal.step();
        if (ok && wal.text_at(0) != "wal") {
            db_.set_error(SQLITE_READONLY, "the store cannot be switched to WAL mode (read-only?)");
            ok = false;
        }
        ok = ok && db_.exec("PRAGMA synchronous = NORMAL");
    }
    // 0 leaves SQLite's own limit. Once the limit is reached inserts fail, and add_message reports
    // that like any other failed write.
    if (ok && options.max_pages > 0) {
        const std::string sql = "PRAGMA max_page_count = " + std::to_string(options.max_pages);
        ok = db_.exec(sql.c_str());
    }
    // Runs for read-only stores too: one with the current schema passes untouched, an older one
    // cannot be upgraded and fails to open.
    ok = ok && migrate();
    if (!ok) {
        // Saved before the close and set again after it, so the caller can still read why opening
        // failed. The code is never SQLITE_OK on this path.
        std::string why = db_.error();
        int code = db_.error_code();
        db_.close();
        db_.set_error(code == SQLITE_OK ? SQLITE_ERROR : code, why);
        return false;
    }
    // Prepared only after migrate, as the tables must exist. The index on key narrows the search,
    // and comparing the PDU and time as well settles two PDUs that share a hash.
    find_pdu_ = Statement(db_, "SELECT message_id FROM pdus WHERE key = ?3 AND pdu = ?1 AND centre_time = ?2");
    // parts_have starts at 1 for the PDU stored along with the row, and read keeps its default of
    // 0.
    insert_message_ = Statement(db_,
                                "INSERT INTO messages (kind, address, smsc, sent_at, body, coding, concat_ref, parts,"
                                " parts_have, complete, reference, status, received_at)"
                                " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9, ?10, ?11, ?12)");
    insert_pdu_ = Statement(db_, "INSERT INTO pdus (message_id, part, pdu, centre_time, body, key)"
                                 " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    // Finds the oldest unfinished message from the same sender with the same reference and number
    // of parts that still lacks this part. If part 1 of 3 is there and a different part 1 comes
    // with the same reference, the reference was reused and a new message begins.
    find_open_group_ = Statement(db_,
                                 "SELECT id FROM messages WHERE complete = 0 AND kind = 'sms' AND address = ?1"
                                 " AND concat_ref = ?2 AND parts = ?3 AND NOT EXISTS (SELECT 1 FROM pdus"
                                 " WHERE message_id = messages.id AND part = ?4) ORDER BY id LIMIT 1");
    // Ordered by part, not by arrival.
    group_bodies_ = Statement(db_, "SELECT body FROM pdus WHERE message_id = ?1 ORDER BY part");
    // The right-hand sides see the row as it was before the update, so both expressions add 1.
    // With 2 of 3 parts present, parts_have becomes 3 and complete becomes 1. The time changes
    // only when ?4 says this is part 1.
    update_group_ = Statement(db_,
                              "UPDATE messages SET body = ?2, parts_have = parts_have + 1,"
                              " complete = (parts_have + 1 >= parts), sent_at = CASE WHEN ?4 = 1 THEN ?3 ELSE sent_at END"
                              " WHERE id = ?1");
    return find_pdu_.valid() && insert_message_.valid() && insert_pdu_.valid() && find_open_group_.valid() &&
           group_bodies_.valid() && update_group_.valid();
}

// The statements go before the connection, because SQLite does not fully close a connection that
// still has prepared statements.
void PhoneStore::close()
{
    find_pdu_ = {};
    insert_message_ = {};
    insert_pdu_ = {};
    find_open_group_ = {};
    group_bodies_ = {};
    update_group_ = {};
    db_.close();
}

// Gives -1 when the version cannot be read.
int PhoneStore::schema_version() { return static_cast<int>(db_.query_int("PRAGMA user_version").value_or(-1)); }

bool PhoneStore::migrate()
{
    std::optional<std::int64_t> have = db_.query_int("PRAGMA user_version");
    if (!have) return false;
    // Refused rather than opened, as this program cannot know what a later schema means.
    if (*have > kSchemaVersion) {
        db_.set_error(SQLITE_ERROR, "the store has schema version " + std::to_string(*have) +
                                        ", newer than this program's " + std::to_string(kSchemaVersion));
        return false;
    }
    // Step v leads from version v to v+1. A new store has version 0 and runs both steps; one at
    // version 1 runs only the second.
    for (std::int64_t v = *have; v < kSchemaVersion; ++v) {
        Transaction t(db_);
        if (!t.began() || !db_.exec(kSchemaSteps[v])) return false;
        const std::string bump = "PRAGMA user_version = " + std::to_string(v + 1);
        // The version is raised in the same transaction as the step, so after an interruption the
        // store has both or neither and the next open continues from there.
        if (!db_.exec(bump.c_str()) || !t.commit()) return false;
    }
    return true;
}

// Stores one report, or finds the message it already belongs to. The early returns give a default
// result; Stored is returned only after the commit, which is what drain waits for before
// acknowledging.
PhoneStore::AddResult PhoneStore::add_message(const std::string &report, const std::string &pdu, std::int64_t received_ms)
{
    if (!db_.is_open()) return {};
    // The checks below take any code but SQLITE_OK as a failure of this call, so an older error
    // must not linger.
    db_.clear_error();
    const std::optional<rilc::DecodedSms> d = rilc::decode_pdu(pdu);
    const std::string kind = kind_of(report, pdu, d);
    const std::string centre_time = d ? d->time : "";
    const std::int64_t key = pdu_key(pdu, centre_time);

    // Covers the lookups and the inserts together: a message row without its PDU, or a part not
    // counted in its message, never gets committed.
    Transaction t(db_);
    if (!t.began()) return {};
    find_pdu_.bind(1, pdu).bind(2, centre_time).bind(3, key);
    if (find_pdu_.step()) {
        // The id is read before the reset, which ends access to the row. Returning without a
        // commit loses nothing, as nothing was written.
        AddResult dup{Added::Duplicate, find_pdu_.int_at(0)};
        find_pdu_.reset();
        return dup;
    }
    // No row and no error means the PDU is new.
    if (db_.error_code() != SQLITE_OK) return {};

    // kind is "sms" only when the decoder gave a result, so d may be used after that test.
    // Impossible numbering, such as part 5 of 3, is kept as a single message.
    const bool is_part = kind == "sms" && d->parts > 1 && d->part >= 1 && d->part <= d->parts;
    std::int64_t id = 0;
    if (is_part) {
        find_open_group_.bind(1, d->address).bind(2, std::int64_t{d->concat_reference}).bind(3, std::int64_t{d->parts});
        find_open_group_.bind(4, std::int64_t{d->part});
        // Without a match id stays 0, and this part starts a new message below.
        if (find_open_group_.step()) id = find_open_group_.int_at(0);
        find_open_group_.reset();
        if (db_.error_code() != SQLITE_OK) return {};
    }
    const std::string body = d && kind != "status-report" ? d->text : "";
    if (id != 0) {
        // Inserted before the texts are read back, so the joined text includes this part. If parts
        // 3, 1 and 2 arrive in that order, the text grows from part 3 to 1+3 to 1+2+3, and a
        // client can read it incomplete meanwhile.
        if (!insert_pdu_.bind(1, id).bind(2, std::int64_t{d->part}).bind(3, pdu).bind(4, centre_time).bind(5, body)
                 .bind(6, key)
                 .run())
            return {};
        std::string joined;
        group_bodies_.bind(1, id);
        while (group_bodies_.step()) joined += group_bodies_.text_at(0);
        if (db_.error_code() != SQLITE_OK) return {};
        // The message's time stamp is its first part's.
        if (!update_group_.bind(1, id).bind(2, joined).bind(3, centre_time).bind(4, std::int64_t{d->part == 1}).run())
            return {};
    } else {
        Statement &m = insert_message_;
        m.bind(1, kind).bind(2, d ? d->address : "").bind(3, d ? d->smsc : "").bind(4, centre_time).bind(5, body);
        m.bind(6, d ? d->encoding : "");
        // Only parts carry a reference; with NULL a single message can never match
        // find_open_group_.
        if (is_part) m.bind(7, std::int64_t{d->concat_reference});
        else m.bind_null(7);
        // A first part of three is stored with parts 3 and complete 0, a single message with 1 and
        // 1.
        m.bind(8, std::int64_t{is_part ? d->parts : 1}).bind(9, std::int64_t{is_part ? 0 : 1});
        // Negative values from the decoder mean there is none. They become NULL, and the field is
        // then left out of the client's answer.
        if (d && d->reference >= 0 && kind == "status-report") m.bind(10, std::int64_t{d->reference});
        else m.bind_null(10);
        if (d && d->status >= 0) m.bind(11, std::int64_t{d->status});
        else m.bind_null(11);
        m.bind(12, received_ms);
        if (!m.run()) return {};
        // Must be read before the PDU is inserted, because that insert changes the last id.
        id = db_.last_insert_id();
        if (!insert_pdu_.bind(1, id).bind(2, std::int64_t{is_part ? d->part : 1}).bind(3, pdu).bind(4, centre_time)
                 .bind(5, body)
                 .bind(6, key)
                 .run())
            return {};
    }
    if (!t.commit()) return {};
    return {Added::Stored, id};
}

// Expects a statement that selects kMessageColumns and stands on a row; pdus stays empty and
// message() fills it.
Message PhoneStore::row_to_message(Statement &s)
{
    Message m;
    m.id = s.int_at(0);
    m.kind = s.text_at(1);
    m.address = s.text_at(2);
    m.smsc = s.text_at(3);
    m.sent_at = s.text_at(4);
    m.text = s.text_at(5);
    m.coding = s.text_at(6);
    m.parts = static_cast<int>(s.int_at(7));
    m.parts_have = static_cast<int>(s.int_at(8));
    m.complete = s.int_at(9) != 0;
    m.read = s.int_at(10) != 0;
    // NULL leaves the optional unset, which keeps "no status" apart from status 0.
    if (auto r = s.optional_int_at(11)) m.reference = static_cast<int>(*r);
    if (auto r = s.optional_int_at(12)) m.status = static_cast<int>(*r);
    m.received_at = s.int_at(13);
    return m;
}

// Lists in ascending id, starting after after_id, so the last id of one page is the start of the
// next. On false, out may hold the rows read before the error.
bool PhoneStore::list_messages(bool unread_only, std::int64_t after_id, int limit, std::vector<Message> &out)
{
    out.clear();
    db_.clear_error();
    const std::string sql = std::string("SELECT ") + kMessageColumns + " FROM messages WHERE id > ?1" +
                            (unread_only ? " AND read = 0" : "") + " ORDER BY id LIMIT ?2";
    Statement s(db_, sql.c_str());
    s.bind(1, after_id).bind(2, std::int64_t{limit});
    while (s.step()) out.push_back(row_to_message(s));
    return db_.error_code() == SQLITE_OK;
}

std::optional<Message> PhoneStore::message(std::int64_t id)
{
    db_.clear_error();
    const std::string sql = std::string("SELECT ") + kMessageColumns + " FROM messages WHERE id = ?1";
    Statement s(db_, sql.c_str());
    s.bind(1, id);
    // Also taken when the read fails; a caller that needs the difference checks error_code().
    if (!s.step()) return std::nullopt;
    Message m = row_to_message(s);
    Statement p(db_, "SELECT pdu FROM pdus WHERE message_id = ?1 ORDER BY part");
    p.bind(1, id);
    while (p.step()) m.pdus.push_back(p.text_at(0));
    // A failure while reading the PDUs gives nothing rather than a message with some of them
    // missing.
    if (db_.error_code() != SQLITE_OK) return std::nullopt;
    return m;
}

bool PhoneStore::delete_message(std::int64_t id, bool &found)
{
    db_.clear_error();
    // The PDUs go with the message through ON DELETE CASCADE, which works only because open turns
    // foreign_keys on.
    Statement s(db_, "DELETE FROM messages WHERE id = ?1");
    s.bind(1, id);
    if (!s.run()) return false;
    // Set only when the statement ran; after a false return the caller's value is unchanged.
    found = db_.changes() > 0;
    return true;
}

bool PhoneStore::mark_read(std::int64_t id, bool read, bool &found)
{
    db_.clear_error();
    // SQLite counts matched rows even if the value stays the same, so marking a read message as
    // read again still finds it.
    Statement s(db_, "UPDATE messages SET read = ?2 WHERE id = ?1");
    s.bind(1, id).bind(2, std::int64_t{read ? 1 : 0});
    if (!s.run()) return false;
    found = db_.changes() > 0;
    return true;
}

std::optional<std::int64_t> PhoneStore::count_messages() { return db_.query_int("SELECT count(*) FROM messages"); }

// Returns the row id that the later answer and end refer to. Those columns stay NULL until then.
std::optional<std::int64_t> PhoneStore::call_started(const std::string &number, bool incoming, std::int64_t ms)
{
    db_.clear_error();
    Statement s(db_, "INSERT INTO calls (number, incoming, started_at) VALUES (?1, ?2, ?3)");
    s.bind(1, number).bind(2, std::int64_t{incoming ? 1 : 0}).bind(3, ms);
    if (!s.run()) return std::nullopt;
    return db_.last_insert_id();
}

bool PhoneStore::call_answered(std::int64_t id, std::int64_t ms)
{
    db_.clear_error();
    // The IS NULL condition keeps the first answer time if this is called twice; the second call
    // changes no row and still succeeds.
    Statement s(db_, "UPDATE calls SET answered_at = ?2 WHERE id = ?1 AND answered_at IS NULL");
    s.bind(1, id).bind(2, ms);
    return s.run();
}

// Overwrites any earlier end. Without a cause NULL is stored, so "unknown" differs from a cause
// number.
bool PhoneStore::call_ended(std::int64_t id, std::int64_t ms, const std::string &how, std::optional<int> cause)
{
    db_.clear_error();
    Statement s(db_, "UPDATE calls SET ended_at = ?2, ended_how = ?3, fail_cause = ?4 WHERE id = ?1");
    s.bind(1, id).bind(2, ms).bind(3, how);
    if (cause) s.bind(4, std::int64_t{*cause});
    else s.bind_null(4);
    return s.run();
}

bool PhoneStore::calls(int limit, std::vector<Call> &out)
{
    out.clear();
    db_.clear_error();
    // Highest id first, so the limit keeps the newest calls.
    Statement s(db_, "SELECT id, number, incoming, started_at, answered_at, ended_at, ended_how, fail_cause"
                     " FROM calls ORDER BY id DESC LIMIT ?1");
    s.bind(1, std::int64_t{limit});
    while (s.step()) {
        Call c;
        c.id = s.int_at(0);
        c.number = s.text_at(1);
        c.incoming = s.int_at(2) != 0;
        c.started_at = s.int_at(3);
        c.answered_at = s.optional_int_at(4);
        c.ended_at = s.optional_int_at(5);
        c.ended_how = s.text_at(6);
        if (auto f = s.optional_int_at(7)) c.fail_cause = static_cast<int>(*f);
        out.push_back(std::move(c));
    }
    return db_.error_code() == SQLITE_OK;
}

bool PhoneStore::put_state(const std::string &key, const std::string &value, std::int64_t ms)
{
    db_.clear_error();
    // One row per key: a new value replaces the old one and its time, so the table does not grow
    // with the number of reports.
    Statement s(db_, "INSERT INTO state (key, value, updated_at) VALUES (?1, ?2, ?3)"
                     " ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
    s.bind(1, key).bind(2, value).bind(3, ms);
    return s.run();
}

// Returns key and value pairs sorted by key; the values are the text put_state was given, which
// the service writes as JSON.
bool PhoneStore::state(std::vector<std::pair<std::string, std::string>> &out)
{
    out.clear();
    db_.clear_error();
    Statement s(db_, "SELECT key, value FROM state ORDER BY key");
    while (s.step()) out.emplace_back(s.text_at(0), s.text_at(1));
    return db_.error_code() == SQLITE_OK;
}

}  // namespace phone
