#include "tasks.h"

namespace rilc {

std::span<const TaskCommand> stk_tasks() { return {}; }

}  // namespace rilc
