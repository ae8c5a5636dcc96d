/*
 * Collects pointers to the separately defined areas in one static array, so the returned span
 * stays valid throughout.
 */
#include "service_area.h"

namespace modemsim {

namespace {

const ServiceArea *const kAreas[] = {
    &core_area, &identity_area, &sim_card_area, &network_area, &voice_area,
    &sms_area,  &ussd_area,     &toolkit_area,  &data_area,
    &chaos_area,
};

}  // namespace

std::span<const ServiceArea *const> service_areas() { return kAreas; }

}  // namespace modemsim
