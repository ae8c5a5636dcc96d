// The SIM toolkit as the maker's own +J commands show it.
#ifndef OMBRIX_SIM_TOOLKIT_MODEL_H
#define OMBRIX_SIM_TOOLKIT_MODEL_H

#include <string>

namespace modemsim {

struct ToolkitModel {
    void power_on_defaults() {}
};

}  // namespace modemsim

#endif
