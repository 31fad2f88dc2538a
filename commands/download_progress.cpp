#include "commands/download_progress.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "commands/hub_api.h"
#include "settings/settings.h"

namespace lumivex {

namespace {

// The speed of each job from the last two readings of its bytes.
struct SpeedSample {
  std::chrono::steady_clock::time_point at;
  uint64_t bytes = 0;
  double perSecond = 0;
};
std::mutex speed_mutex;
std::map<std::string, SpeedSample> speed_samples;
}  // namespace

double speed_of(const std::string& key, uint64_t bytes) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(speed_mutex);
  auto found = speed_samples.find(key);
  if (found == speed_samples.end()) {
    speed_samples[key] = {now, bytes, 0};
    return 0;
  }
  SpeedSample& sample = found->second;
  const double seconds = std::chrono::duration<double>(now - sample.at).count();
  if (seconds < 0.5) return sample.perSecond;
  sample.perSecond = bytes >= sample.bytes ? double(bytes - sample.bytes) / seconds : 0;
  sample.at = now;
  sample.bytes = bytes;
  return sample.perSecond;
}

void forget_speed(const std::string& key) {
  std::lock_guard lock(speed_mutex);
  speed_samples.erase(key);
}

std::optional<uint64_t> count_of(const std::string& text) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(text);
}

// The words for a job's error code (see download_job_script.h).
std::string job_error_text(const std::string& code, const std::map<std::string, std::string>& fields) {
  const auto field = [&](const char* key) {
    const auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
  };
  const auto after = [&](size_t skip) { return code.substr(std::min(skip, code.size())); };
  if (code.starts_with("net:")) {
    return "Waiting for the Hub (" + after(4) + "); the download goes on by itself when it answers.";
  }
  if (code.starts_with("write:")) {
    return "Could not write " + after(6) +
           " on the server (is its disk full?); the download tries again by itself and goes on from there.";
  }
  if (code.starts_with("http:")) {
    const size_t colon = code.find(':', 5);
    const std::optional<uint64_t> status = count_of(code.substr(5, colon == std::string::npos ? 3 : colon - 5));
    std::string headers = field("headers");
    for (char& c : headers) {
      if (c == '\x1e') c = '\r';
      if (c == '\x1f') c = '\n';
    }
    const std::string endpoint = field("endpoint").empty() ? kPublicHubEndpoint : field("endpoint");
    return hub_error_text(status ? int(*status) : 0, headers, field("repo"), endpoint);
  }
  if (code.starts_with("checksum:")) {
    return after(9) + " did not match its size or checksum from the Hub twice; nothing of it was kept.";
  }
  if (code.starts_with("exists:")) {
    return "A folder named " + after(7) + " appeared in the model directory; the download was not moved there.";
  }
  if (code.starts_with("redirect:")) return "The Hub sent " + after(9) + " to an address Lumivex does not follow.";
  if (code == "nocurl") return "curl is not installed on the server.";
  if (code == "nosha") return "The server has no sha256sum, shasum or openssl to check the files with.";
  if (code.starts_with("io:")) return "Could not write " + after(3) + " on the server.";
  if (code.starts_with("missing:")) {
    return after(8) + " was not fetched: the download's process on the server was stopped before it ended.";
  }
  return code;
}

}  // namespace lumivex
