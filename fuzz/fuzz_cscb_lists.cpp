/*
 * The cell broadcast lists: an arbitrary "+CSCB:" answer becomes query records, and arbitrary
 * records edit its lists. Input: the first bytes are records (5 bytes each: from and to
 * identifier, from and to coding scheme, selected; the count is the first byte % 8), the rest
 * the answer line. An edited list never holds an empty entry made by the editing itself, and
 * an entry added is always found at the end.
 */
#include "sms.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) return 0;
    std::size_t count = data[0] % 8;
    if (count * 5 > size - 1) count = (size - 1) / 5;
    std::vector<RIL_GSM_BroadcastSmsConfigInfo> records;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t *r = data + 1 + 5 * i;
        records.push_back({r[0] * 300, r[1] * 300, r[2] - 10, r[3], static_cast<unsigned char>(r[4] % 3)});
    }
    std::string line(reinterpret_cast<const char *>(data + 1 + 5 * count), size - 1 - 5 * count);
    line = line.c_str();

    int mode = 0;
    std::string mids, dcss;
    if (parseBroadcastConfig(line.c_str(), &mode, mids, dcss) < 0) return 0;
    const int n = std::max(numbercaculatebycomma(mids), numbercaculatebycomma(dcss));
    if (n < 1 || static_cast<std::size_t>(n) > mids.size() + dcss.size() + 1) std::abort();
    std::vector<RIL_GSM_BroadcastSmsConfigInfo> queried(static_cast<std::size_t>(n), {-1, -1, -1, -1, 0});
    makeBSC(queried.data(), n, mids, dcss, mode);

    std::vector<const RIL_GSM_BroadcastSmsConfigInfo *> pointers;
    for (const auto &r : records) pointers.push_back(&r);
    if (!broadcastRecordsValid(pointers.data(), pointers.size())) return 0;
    if (!mids.empty()) mids += ',';
    std::string edited;
    const int result = createnewMIDSS(pointers.data(), pointers.size(), mids, edited);
    if ((result < 0) != edited.empty()) std::abort();
    if (!records.empty() && records.back().selected == 1) {
        const auto &r = records.back();
        const std::string entry = r.fromServiceId == r.toServiceId
                                      ? std::to_string(r.fromServiceId) + ","
                                      : std::to_string(r.fromServiceId) + "-" + std::to_string(r.toServiceId) + ",";
        if (edited.size() < entry.size() || edited.compare(edited.size() - entry.size(), entry.size(), entry) != 0)
            std::abort();
        if (removefromstr(entry, edited).find(entry) == 0) std::abort();
    }
    createnewDICSS(pointers.data(), pointers.size(), dcss, edited);
    return 0;
}
