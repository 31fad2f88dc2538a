// The joined scripts of a batch and the splitting of their output, which comes
// from the server: for any texts and exit statuses of the parts, the joined
// run's output splits back into exactly those parts (in "until failure" flow,
// up to the first part that failed); any output at all splits into one result
// per part that ran; and a joined script reads back as the parts it joined.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exec/script_batch.h"
#include "fuzz/fuzz_check.h"

using namespace lumivex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  constexpr ScriptBatch::Flow kFlows[] = {ScriptBatch::Flow::Independent, ScriptBatch::Flow::UntilFailure,
                                          ScriptBatch::Flow::Concurrent};
  const auto flow = kFlows[in.ConsumeIntegralInRange<size_t>(0, 2)];
  ScriptBatch batch(flow);
  const size_t count = in.ConsumeIntegralInRange<size_t>(1, 6);
  std::vector<ScriptOutput> parts;
  for (size_t i = 0; i < count; ++i) {
    batch.add(in.ConsumeRandomLengthString(64), 10);
    parts.push_back({in.ConsumeRandomLengthString(512), in.ConsumeIntegralInRange<int>(0, 255), RunEnd::Exited});
  }

  // The parts' own outputs come back.
  const ScriptBatch::Joined joined = batch.join(parts);
  const std::vector<ScriptOutput> back = batch.split(joined.run, joined.seen);
  std::vector<ScriptOutput> expected;
  for (const ScriptOutput& part : parts) {
    expected.push_back(part);
    if (flow == ScriptBatch::Flow::UntilFailure && part.code != 0) break;
  }
  FUZZ_CHECK(back.size() == expected.size());
  for (size_t i = 0; i < back.size(); ++i) {
    FUZZ_CHECK(back[i].output == expected[i].output);
    FUZZ_CHECK(back[i].code == expected[i].code && back[i].end == expected[i].end);
  }

  // Whatever the server printed: a result for every part that ran.
  const std::string raw = in.ConsumeRemainingBytesAsString();
  for (RunEnd end : {RunEnd::Exited, RunEnd::Signalled, RunEnd::TimedOut}) {
    const std::vector<ScriptOutput> split = batch.split(ScriptOutput{raw, end == RunEnd::Exited ? 1 : -1, end}, raw);
    if (flow != ScriptBatch::Flow::UntilFailure) FUZZ_CHECK(split.size() == count);
    else FUZZ_CHECK(!split.empty() && split.size() <= count);
  }

  // The joined script names its parts.
  const std::optional<ScriptBatch> read = ScriptBatch::from_script(batch.script());
  FUZZ_CHECK(read.has_value() && read->size() == count && read->flow() == flow);
  for (size_t i = 0; i < count; ++i) FUZZ_CHECK(read->part(i) == batch.part(i));
  return 0;
}
