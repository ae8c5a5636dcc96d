#include "tasks.h"

namespace rilc {

std::span<const TaskCommand> voice_tasks() { return {}; }

}  // namespace rilc
