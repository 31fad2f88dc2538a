#include "app/command_table.h"

namespace lumivex {

void register_inspection_commands(CommandTable&) {}

}  // namespace lumivex
