// The modem family the simulator can play: one row per USB product.
#ifndef OMBRIX_SIM_MODELS_H
#define OMBRIX_SIM_MODELS_H

#include <string>
#include <string_view>

namespace modemsim {

struct ModelInfo {
    std::string_view product;  // USB product ID, lower case as the kernel writes it
    int at_interface;          // USB interface that carries the AT command port
    int data_interface;        // USB interface that carries the PPP data port
    std::string_view name;
};

constexpr std::string_view kVendorId = "3d41";

// Every interface 0..max(AT, data) is a USB-serial port, and interface N becomes ttyUSB<N>:
// with a single modem on the bus the kernel numbers the ports in interface order from 0.
int interface_count(const ModelInfo &m);

const ModelInfo *find_model(std::string_view product);  // case-insensitive; null when unknown
const ModelInfo *models_begin();
const ModelInfo *models_end();

}  // namespace modemsim

#endif
