// Placeholder until the runner lands.
#include "exec/runner.h"

namespace lumivex {

ScriptOutput run_script(const Server&, const std::string&, uint64_t) { return {"Unable to start local command: not built yet", -1}; }
std::string shell_quote(const std::string& text) { return "'" + text + "'"; }
Result<std::string> shell_dir(const std::string& directory) { return shell_quote(directory); }
std::string expand_key_path(const std::string& path) { return path; }
void kill_all_script_children() {}

}  // namespace lumivex
