#include "tasks.h"

namespace rilc {

std::span<const TaskCommand> sim_tasks() { return {}; }

}  // namespace rilc
