#include "exec/ssh_address.h"

#include <charconv>

#include "base/text.h"
#include "exec/command_line.h"
#include "exec/quoting.h"

namespace lumivex {

namespace {

// ssh -G prints its whole configuration at once and connects to nothing (a
// fraction of a second, more on a loaded machine); a configuration whose
// `Match exec` hangs must not hold a listing for ever.
constexpr uint64_t kResolveLimitSeconds = 20;

// Output longer than this is not a configuration dump.
constexpr size_t kMaxDumpBytes = 1 << 20;

bool holds_space(const std::string& text) {
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') return true;
  }
  return false;
}

// The key that identifies one resolution: everything of the server that
// reaches ssh -G's command line.
std::string connection_fields(const Server& server) {
  return ssh_destination(server) + '\n' + std::to_string(server.port);
}

}  // namespace

std::vector<std::string> ssh_resolve_arguments(const Server& server, const std::string& config_file) {
  std::vector<std::string> args;
  if (!config_file.empty()) args.insert(args.end(), {"-F", config_file});
  args.insert(args.end(), {"-G", "-p", std::to_string(server.port), "--", ssh_destination(server)});
  return args;
}

Result<SshAddress> parse_ssh_config_dump(const std::string& output) {
  if (output.size() > kMaxDumpBytes) return fail("ssh printed more than a configuration.");
  std::optional<std::string> hostname;
  std::optional<std::string> user;
  std::optional<std::string> port_text;
  for (const std::string& line : text_lines(output)) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string key = line.substr(0, space);
    std::string value = line.substr(space + 1);
    if (key == "hostname" && !hostname) hostname = std::move(value);
    else if (key == "user" && !user) user = std::move(value);
    else if (key == "port" && !port_text) port_text = std::move(value);
  }
  if (!hostname || !user || !port_text) return fail("ssh did not print the host's configuration.");
  if (hostname->empty() || holds_space(*hostname)) return fail("ssh printed an unusable host name.");
  unsigned port = 0;
  const char* first = port_text->data();
  const char* last = first + port_text->size();
  const auto [ptr, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || ptr != last || port < 1 || port > 65535) return fail("ssh printed an unusable port.");
  return SshAddress{*hostname, *user, static_cast<uint16_t>(port)};
}

std::string ssh_resolve_script(const Server& server, const std::string& config_file) {
  std::string script = "exec ssh";
  for (const std::string& arg : ssh_resolve_arguments(server, config_file)) script += ' ' + shell_quote(arg);
  return script;
}

Result<SshAddress> resolve_ssh_address(Runner& runner, const Server& server, const std::string& config_file) {
  Server here;
  here.kind = "local";
  const ScriptOutput run = runner.run(here, ssh_resolve_script(server, config_file), kResolveLimitSeconds);
  if (run.code != 0) {
    const std::string text = trim_whitespace(run.output);
    return fail(ErrorCode::SshFailed, text.empty() ? "ssh could not resolve " + trim_whitespace(server.hostname) + "." : text);
  }
  return parse_ssh_config_dump(run.output);
}

Result<SshAddress> SshAddressCache::get(const Server& server) {
  const std::string fields = connection_fields(server);
  uint64_t generation;
  std::string config_file;
  {
    std::lock_guard lock(mutex_);
    config_file = config_file_;
    auto it = entries_.find(server.id);
    if (it != entries_.end() && it->second.fields == fields && Clock::now() - it->second.at < max_age_) {
      return it->second.address;
    }
    generation = generation_;
  }
  // Two callers may resolve the same server at once; both get the same
  // answer and the later one is kept.
  Result<SshAddress> address = resolve_ssh_address(runner_, server, config_file);
  std::lock_guard lock(mutex_);
  if (generation == generation_) {
    entries_.insert_or_assign(server.id, Entry{fields, address, Clock::now()});
  }
  return address;
}

void SshAddressCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  ++generation_;
}

void SshAddressCache::use_config_file(std::string config_file) {
  std::lock_guard lock(mutex_);
  config_file_ = std::move(config_file);
  entries_.clear();
  ++generation_;
}

}  // namespace lumivex

