/*
 * A modem played by the test on a real pty: it reads the command lines the library writes,
 * answers each from a script (default "OK"), records what it received, and can send any line
 * unsolicited, stay silent, or hang up.
 */
#ifndef TESTS_SCRIPTED_MODEM_H
#define TESTS_SCRIPTED_MODEM_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptedModem {
  public:
    ScriptedModem();
    ~ScriptedModem();
    ScriptedModem(const ScriptedModem &) = delete;
    ScriptedModem &operator=(const ScriptedModem &) = delete;

    /* The pty's slave side, which the library opens as its tty. */
    const std::string &tty() const { return slave_path_; }

    /* The answer (its lines, each framed "\r\n...\r\n"; a line "> " is the unterminated
     * message prompt) to `command` from now on, replacing what was scripted for it. An answer
     * of no lines is silence. A PDU written at the prompt is the command "<pdu>^Z". */
    void answer(const std::string &command, std::vector<std::string> lines);
    /* Queues a further answer: answers are used in turn, the last one keeps being used. */
    void then(const std::string &command, std::vector<std::string> lines);
    /* Answer for commands without a script of their own. */
    void default_answer(std::vector<std::string> lines);
    /* While silent the modem reads commands and answers nothing. */
    void silent(bool on);

    void send_line(const std::string &line);
    void send_raw(const std::string &bytes);
    /* Closes the master side: the library's reads end. */
    void hangup();

    std::vector<std::string> commands() const;
    size_t count(const std::string &command) const;
    bool wait_for(const std::string &command, size_t n = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    /* Forgets the commands received so far. */
    void clear_commands();

  private:
    void run();
    void handle(const std::string &command);
    void write_all(const std::string &bytes);
    void write_locked(const std::string &bytes); /* lock_ held */

    int master_ = -1;
    int slave_ = -1;
    int wake_[2] = {-1, -1};
    std::string slave_path_;
    mutable std::mutex lock_;
    mutable std::condition_variable received_;
    std::map<std::string, std::deque<std::vector<std::string>>> script_;
    std::vector<std::string> default_{"OK"};
    bool silent_ = false;
    std::vector<std::string> commands_;
    std::string partial_;
    std::thread reader_;
};

class TempDeviceRoot;

/* Lays a modem's USB device entry with one interface directory per port in sysfs, each holding
 * its ttyUSBn entry, and /dev/ttyUSBn nodes linked to the given ttys ("" leaves a node out). */
void lay_modem(const TempDeviceRoot &root, const std::string &entry, const std::string &product, int at_if,
               int at_tty_number, const std::string &at_tty, int data_if, int data_tty_number,
               const std::string &data_tty);

#endif
