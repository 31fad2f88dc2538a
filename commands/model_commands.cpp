#include "app/command_table.h"

namespace lumivex {

void register_model_commands(CommandTable&) {}

}  // namespace lumivex
