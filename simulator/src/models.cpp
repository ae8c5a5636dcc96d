/*
 * Holds the fixed table of modem models and looks rows up by USB product ID. Callers get pointers
 * into that static table, which stay valid while the program runs.
 */
#include "models.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace modemsim {

namespace {

constexpr ModelInfo kModels[] = {
    {"b201", 1, 2, "OMBRIX-K1"},    {"b202", 2, 0, "OMBRIX-K2"},    {"b203", 1, 2, "OMBRIX-MODEM"},
    {"b204", 1, 2, "OMBRIX-MODEM"}, {"b205", 2, 4, "OMBRIX-K3"},    {"b206", 1, 3, "OMBRIX-MODEM"},
    {"b207", 2, 0, "OMBRIX-MODEM"}, {"b208", 2, 0, "OMBRIX-K4"},    {"b209", 1, 2, "OMBRIX-K5"},
};

}  // namespace

// Interfaces count from 0, hence the + 1: b205 with 2 and 4 has five, b202 with 2 and 0 has three.
int interface_count(const ModelInfo &m) { return std::max(m.at_interface, m.data_interface) + 1; }

const ModelInfo *find_model(std::string_view product)
{
    for (const ModelInfo &m : kModels) {
        // Lengths must match first, as std::equal reads as many characters of product as the row
        // has.
        if (m.product.size() != product.size()) continue;
        bool same = std::equal(m.product.begin(), m.product.end(), product.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
        if (same) return &m;
    }
    return nullptr;
}

const ModelInfo *models_begin() { return std::begin(kModels); }
const ModelInfo *models_end() { return std::end(kModels); }

}  // namespace modemsim
