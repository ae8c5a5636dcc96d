#include "tasks.h"

namespace rilc {

std::span<const TaskCommand> data_tasks() { return {}; }

}  // namespace rilc
