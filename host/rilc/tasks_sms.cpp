#include "tasks.h"

namespace rilc {

std::span<const TaskCommand> sms_tasks() { return {}; }

}  // namespace rilc
