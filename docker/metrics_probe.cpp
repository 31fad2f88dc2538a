#include "docker/metrics_probe.h"

#include <algorithm>

#include "base/text.h"
#include "docker/inventory.h"
#include "docker/prometheus_text.h"
#include "exec/quoting.h"

namespace lumivex {
namespace {

// The host port bound to the API's container port, then the addresses of
// the container's own networks, '|'-separated.
constexpr const char* kPortFormat =
    "{{range $p, $c := .NetworkSettings.Ports}}{{if eq $p \"8000/tcp\"}}{{range $c}}{{.HostPort}} {{end}}{{end}}"
    "{{end}}|{{range .NetworkSettings.Networks}}{{.IPAddress}} {{end}}";

std::optional<uint16_t> read_port(std::string_view text) {
  text = text.substr(0, 6);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::string metrics_probe_script(const std::string& name, std::optional<uint16_t> port, const std::string& marker) {
  std::string script =
      "M=" + marker + "\n"
      "export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1\n"
      "command -v curl >/dev/null 2>&1 || { echo \"$M nocurl\"; exit 0; }\n";
  if (port) {
    script += "base=http://127.0.0.1:" + std::to_string(*port) + "\necho \"$M port " + std::to_string(*port) + "\"\n";
  } else {
    script +=
        "command -v docker >/dev/null 2>&1 || { echo \"__NO_DOCKER__\"; exit 3; }\n"
        "info=$(docker inspect --format '" + std::string(kPortFormat) + "' " + shell_quote(name) + " 2>&1) || {\n"
        "  echo \"$M gone\"; printf '%s\\n' \"$info\" | tail -c 2000; exit 0; }\n"
        "IFS='|' read -r port addresses <<EOF\n"
        "$info\n"
        "EOF\n"
        "port=${port%% *}; address=${addresses%% *}\n"
        "if [ -n \"$port\" ]; then base=\"http://127.0.0.1:$port\"; echo \"$M port $port\"\n"
        "elif [ -n \"$address\" ]; then base=\"http://$address:8000\"; echo \"$M address\"\n"
        "else echo \"$M noport\"; exit 0\n"
        "fi\n";
  }
  // The page, cut past the reader's bound, then the status on a line of its own.
  script += "curl -s --max-time 5 -w \"\\n$M code %{http_code}\\n\" \"$base/metrics\" 2>&1 | head -c " +
            std::to_string(kMaxPageBytes + 4096) + "\n";
  return script;
}

std::string metrics_stream_setup() { return "curl --rate 1/h -V >/dev/null 2>&1 && lvx_curl_rate=1\n"; }

std::string metrics_stream_script(const std::string& name, uint16_t port, const std::string& marker,
                                  const std::string& end_line, uint64_t period_seconds) {
  const std::string port_line = marker + " port " + std::to_string(port);
  // The page and then, on standard error (which curl does not buffer, while
  // the page goes out unbuffered with -N), the lines that close a reading
  // and the port line that opens the next. The counter in the query only
  // makes each address a new one for curl's globbing; the server ignores it.
  // A failed transfer (the API gone, or the output: this side stopped
  // reading, status 23) ends curl: curl would go on to the next address, and
  // a page that does not come writes nothing that could fail.
  const std::string per_hour = std::to_string(std::max<uint64_t>(1, 3600 / std::max<uint64_t>(period_seconds, 1)));
  return "export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1\necho '" + port_line + "'\n"
         "if [ -n \"${lvx_curl_rate:-}\" ]; then\n"
         "  curl -s -N --fail-early --max-time 5 --rate " + per_hour + "/h -w '%{stderr}\\n" + marker + " code %{http_code}\\n\\n" +
         end_line + "\\n" + port_line + "\\n' 'http://127.0.0.1:" + std::to_string(port) +
         "/metrics?reading=[1-1000000]' 2>&1\n"
         "  [ $? -ne 23 ] || exit 0\n"
         "fi\n" +
         metrics_probe_script(name, port, marker);
}

Result<MetricsProbe> parse_metrics_probe(const std::string& output, const std::string& name,
                                         const std::string& marker) {
  const std::string lead = marker + " ";
  MetricsProbe probe;
  // The script's own lines come before the page; the status line after it.
  size_t pos = 0;
  bool any = false;
  while (pos < output.size() && std::string_view(output).substr(pos).starts_with(lead)) {
    any = true;
    const size_t end = std::min(output.find('\n', pos), output.size());
    const std::string_view line = std::string_view(output).substr(pos + lead.size(), end - pos - lead.size());
    pos = end + 1;
    if (line == "gone") {
      const std::string said = output.substr(std::min(pos, output.size()));
      if (contains(said, "No such")) return fail(ErrorCode::NotFound, "No container named " + name + ".");
      return fail("Failed to read the container's port: " + trim_whitespace(said.substr(0, 2000)));
    }
    if (line == "nocurl") return fail("The server has no curl to read the model's figures with.");
    if (line == "noport") return fail("The container " + name + " publishes no API port.");
    if (line.starts_with("port ")) probe.port = read_port(trim_whitespace(line.substr(5)));
  }
  if (!any) {
    if (contains(output, "__NO_DOCKER__")) return fail(ErrorCode::NoDocker, kNoDockerMessage);
    const std::string text = trim_whitespace(output.substr(0, 2000));
    return fail("Failed to read the model's figures" + (text.empty() ? std::string(".") : ": " + text));
  }
  // The status is the last line; a page cut at its bound has none there.
  std::string_view rest = std::string_view(output).substr(std::min(pos, output.size()));
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  const size_t last = rest.rfind('\n');
  const std::string_view status_line = last == std::string_view::npos ? rest : rest.substr(last + 1);
  const std::string status_lead = lead + "code ";
  const size_t page_size = last == std::string_view::npos ? 0 : last;
  if (!status_line.starts_with(status_lead) || page_size > kMaxPageBytes) {
    return fail("The metrics page of " + name + " is larger than " + std::to_string(kMaxPageBytes >> 20) +
                " MiB; it was not read.");
  }
  const std::string code = trim_whitespace(std::string(status_line.substr(status_lead.size(), 3)));
  if (code == "000") {
    return fail("The API of " + name + " does not answer" +
                (probe.port ? " on port " + std::to_string(*probe.port) : std::string()) +
                ": it is loading or has stopped.");
  }
  if (code != "200") return fail("The API of " + name + " answered /metrics with HTTP " + code + ".");
  probe.page = std::string(rest.substr(0, page_size));
  return probe;
}

}  // namespace lumivex
