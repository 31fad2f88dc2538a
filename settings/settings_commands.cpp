/*
 * Defines register_settings_commands, which leaves the command table it is given unchanged.
 */
#include "app/command_table.h"

namespace lumivex {

void register_settings_commands(CommandTable&) {}

}  // namespace lumivex
