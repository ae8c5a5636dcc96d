#include "tasks.h"

namespace rilc {

std::span<const TaskCommand> network_tasks() { return {}; }

}  // namespace rilc
